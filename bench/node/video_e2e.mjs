// Video to screen: a frame's packet read from the scrcpy socket to that frame painted
// in the console, with the stand-in Android phone (testing/android) streaming a
// phone-shaped clip at 60 frames a second, in headless Chromium and in the product's
// own WebKitGTK window (under the display of DISPLAY; without one that screen is
// skipped).
//
// The frame is known on both ends by its presentation time: the shell notes when it
// has read each packet (VELMORA_VIDEO_TRACE, CLOCK_MONOTONIC, the clock of
// process.hrtime here), and the page notes, by the frame's timestamp, when the
// decoder hands the frame out and when the console draws it onto its canvas
// (performance.now(), set beside CLOCK_MONOTONIC before and after the frames are
// taken: by the quickest round trip to Chromium's page, through the wall clock for the
// web view's). Frames the console passes over
// (two decoded within one refresh: only the newest is drawn) have no paint and are
// counted apart.
//
// Writes one JSON object to OUT:
//   {"size": [w, h], "rate": 60, "frames": n, "sessions": n,
//    "chromium": {"ms": [...], "decoded_ms": [...], "session_medians_ms": [...],
//                 "read": n, "painted": n,
//                 "clock_error_ms": e, "clock_drift_ms": d} | {"skipped": reason},
//    "webkit": {...}}
// and a screenshot of each screen showing the video beside OUT
// (video_e2e-chromium.png, video_e2e-webkit.png).
//
//   node --experimental-websocket video_e2e.mjs VELMORA_BINARY WORK_DIR OUT [FRAMES] [SESSIONS] [SCREENS]
//
// FRAMES painted frames per screen (600), taken over SESSIONS connects (10): the
// phone's frames and the page's refreshes both come at 60 Hz, each at its own phase,
// so how long a decoded frame waits for the next refresh is set at each connect and
// holds until the next. SCREENS: "chromium,webkit" (default). Run it in a network
// namespace of its own (scripts/bench does): a headless start always takes the agent
// server's usual port. Every wait is bounded.
import fs from 'node:fs';
import path from 'node:path';
import { eventually, standInPhone, startBrowser, startVelmora } from '../../shell/ui/e2e/harness.mjs';
import { freePort, InspectedPage, inspectorEnv, parkPointer, screenshot } from '../../shell/ui/e2e/native.mjs';

const [binary, work, out, framesText, sessionsText, screensText] = process.argv.slice(2);
const frames = Number(framesText ?? 600);
const sessions = Number(sessionsText ?? 10);
const screens = (screensText ?? 'chromium,webkit').split(',').filter(Boolean);
if (!binary || !work || !out || !(frames > 0) || !(sessions > 0) || screens.some((s) => s !== 'chromium' && s !== 'webkit')) {
  process.stderr.write('usage: node --experimental-websocket video_e2e.mjs VELMORA_BINARY WORK_DIR OUT [FRAMES] [SESSIONS] [chromium,webkit]\n');
  process.exit(2);
}
// The "balanced" mirror setting a user starts with: the long side at 1024 pixels,
// 60 frames a second, here of a 1080 × 2400 phone (scrcpy keeps sides a multiple of 8).
const SIZE = [464, 1024];
const RATE = 60;
// Played after each connect before its frames are taken: the decoder and the page settle.
const WARM_UP_MS = 2000;

const now = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (text) => process.stderr.write(`[bench] video_e2e: ${text}\n`);

// Installed in the page before the phone is connected: the console looks its decoder
// class up when it makes one, and draws through the 2D context's drawImage.
const MARKS = `(() => {
  if (window.__videoMarks) return true;
  const marks = { decoded: [], painted: [] };
  window.__videoMarks = marks;
  const Decoder = window.VideoDecoder;
  if (Decoder) {
    window.VideoDecoder = class extends Decoder {
      constructor(init) {
        super({ ...init, output: (frame) => { marks.decoded.push([frame.timestamp, performance.now()]); init.output(frame); } });
      }
    };
  }
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (source, ...rest) {
    const r = draw.call(this, source, ...rest);
    if (typeof VideoFrame !== "undefined" && source instanceof VideoFrame) marks.painted.push([source.timestamp, performance.now()]);
    return r;
  };
  return true;
})()`;

/// The page clock minus ours, from the round trip of least delay among `tries`;
/// `error` is half that round trip, the most the offset can be off by.
async function throughRoundTrips(pageNow, tries = 40) {
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < tries; ++i) {
    const t0 = now();
    const p = await pageNow();
    const t1 = now();
    if (t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: p - (t0 + t1) / 2 };
  }
  return { offset: best.offset, error: best.rtt / 2 };
}

/// The page clock minus ours, through the wall clock both processes read: each one's
/// time origin is a wall-clock time taken beside its own monotonic clock. For a page
/// whose answers come late (the web view's inspector answers some 40 ms after it
/// has run a request: its reply waits for our delayed acknowledgement), checked
/// against the way there alone, whose quickest of `tries` bounds the offset from
/// above; `error` is how far the two differ, at least the page clock's resolution.
async function throughWallClock(pageOrigin, pageNow, resolution, tries = 40) {
  const ours = now() - performance.now();
  const offset = performance.timeOrigin - (await pageOrigin()) - ours;
  let there = Infinity;
  for (let i = 0; i < tries; ++i) {
    const t0 = now();
    there = Math.min(there, (await pageNow()) - t0);
  }
  const error = Math.max(resolution, Math.abs(there - offset));
  if (error > 5) throw new Error(`the page's clock cannot be set beside ours: ${offset.toFixed(2)} ms through the wall clock, ${there.toFixed(2)} ms one way`);
  return { offset, error };
}

const fileSize = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length % 2 ? sorted[(sorted.length - 1) / 2] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
}

/// The shell's trace lines from byte `from` on.
function traceLines(file, from = 0) {
  let text = '';
  try {
    text = fs.readFileSync(file).subarray(from).toString('utf8');
  } catch {
    return [];
  }
  // A line still being written waits for the next look.
  text = text.slice(0, text.lastIndexOf('\n') + 1);
  return text.split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l));
}

/// Plays the stand-in's video on one screen, `sessions` times from a fresh connect,
/// and pairs each painted frame with its read. `open` starts the program and the
/// screen, leaving them in `held` as they start (so that a failure half way still
/// ends them): `held.velmora`, and `held.screen` = { eval(expression) -> value,
/// clock() -> { offset, error }, shot(file), close() }.
async function measure(name, open) {
  const dir = path.resolve(work, name);
  const state = path.join(dir, 'phone');
  const phone = standInPhone(path.resolve(binary), state, { clip_size: SIZE, rate: RATE });
  const trace = path.join(dir, 'packets.jsonl');
  const velmoraEnv = { ...phone.env, VELMORA_VIDEO_TRACE: trace };
  const held = {};
  try {
    await open({ dir, phone, velmoraEnv, held });
    const { velmora, screen } = held;
    if (!velmora.url) throw new Error(`no console address: ${velmora.stderr().slice(-2000)}`);
    await screen.eval(MARKS);
    const before = await screen.clock();
    const each = Math.ceil(frames / sessions);
    const taken = [];
    for (let session = 0; session < sessions; ++session) {
      const listed = await eventually(() => screen.eval(`!!document.querySelector("[data-testid=device-row]")`), 60_000);
      if (!listed) throw new Error(`no phone listed: ${velmora.stderr().slice(-2000)}`);
      // The phone's presentation times start again from zero with each connect: only
      // what the shell notes from here on belongs to this session.
      const from = fileSize(trace);
      await screen.eval(`(window.__videoMarks.painted = [], document.querySelector("[data-testid=device-row]").click(), true)`);
      const playing = await eventually(() => screen.eval(`(() => {
        const c = document.querySelector("[data-testid=video]");
        return !!c && c.width === ${SIZE[0]} && c.height === ${SIZE[1]} && window.__videoMarks.painted.length > 0;
      })()`), 90_000, 250);
      if (!playing) throw new Error(`no video on the console: ${velmora.stderr().slice(-2000)}`);
      await sleep(WARM_UP_MS);
      if (session === 0) await screen.shot(path.join(path.dirname(path.resolve(out)), `video_e2e-${name}.png`));

      await screen.eval(`(window.__videoMarks.decoded = [], window.__videoMarks.painted = [], true)`);
      const limit = (each / RATE) * 1000 * 4 + 30_000;
      const enough = await eventually(() => screen.eval(`window.__videoMarks.painted.length >= ${each}`), limit, 250);
      const marks = await screen.eval(`window.__videoMarks`);
      if (!enough) throw new Error(`${marks.painted.length} of ${each} frames painted within ${limit} ms`);
      taken.push({ marks, read: traceLines(trace, from) });

      const gone = await eventually(async () => {
        await screen.eval(`(document.querySelector("[data-testid=btn-disconnect]")?.click(), true)`);
        return screen.eval(`!!document.querySelector("[data-testid=welcome]")`);
      }, 30_000, 500);
      if (!gone) throw new Error(`the console did not go back to its list: ${velmora.stderr().slice(-2000)}`);
    }
    const after = await screen.clock();
    const offset = (before.offset + after.offset) / 2;

    const ms = [];
    const decodedMs = [];
    const sessionMedians = [];
    let readOver = 0;
    for (const { marks, read: lines } of taken) {
      // By presentation time; a read noted just before the marks were cleared still
      // counts for a frame painted after it.
      const read = new Map(lines.map((l) => [l.pts, l.mono_ns / 1e6]));
      const decodedAt = new Map(marks.decoded);
      const seen = new Set();
      const mine = [];
      for (const [pts, t] of marks.painted.slice(0, each)) {
        if (seen.has(pts)) continue;  // a frame drawn again (a screenshot of the canvas)
        seen.add(pts);
        const at = read.get(pts);
        if (at === undefined) throw new Error(`frame ${pts} was painted but its packet was never noted as read`);
        mine.push(t - offset - at);
        if (decodedAt.has(pts)) decodedMs.push(decodedAt.get(pts) - offset - at);
      }
      ms.push(...mine);
      sessionMedians.push(median(mine));
      // Every packet read over the frames painted, those the console passed over included.
      const first = Math.min(...seen);
      const last = Math.max(...seen);
      readOver += [...read.keys()].filter((pts) => pts >= first && pts <= last).length;
    }
    const result = {
      ms,
      decoded_ms: decodedMs,
      session_medians_ms: sessionMedians,
      read: readOver,
      painted: ms.length,
      clock_error_ms: Math.max(before.error, after.error),
      clock_drift_ms: Math.abs(after.offset - before.offset),
    };
    const sorted = [...ms].sort((a, b) => a - b);
    log(`${name}: median ${median(ms).toFixed(2)} ms, p99 ${sorted[Math.ceil(0.99 * sorted.length) - 1].toFixed(2)} ms ` +
      `over ${ms.length} frames painted of ${readOver} read; sessions ${sessionMedians.map((m) => m.toFixed(1)).join(', ')} ms; ` +
      `decoded at ${median(decodedMs).toFixed(2)} ms (clock within ${result.clock_error_ms.toFixed(2)} ms, ` +
      `drift ${result.clock_drift_ms.toFixed(2)} ms)`);
    return result;
  } finally {
    await held.screen?.close().catch(() => {});
    await held.velmora?.stop();
  }
}

async function chromium({ dir, phone, velmoraEnv, held }) {
  held.velmora = await startVelmora(phone.program, path.join(dir, 'shell'), { adb: phone.adb, env: velmoraEnv });
  if (!held.velmora.url) return;
  // Headless as in the other rows, whatever display and session bus the window's
  // screen was given.
  const env = { ...process.env };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[name];
  const browser = await startBrowser(path.join(dir, 'browser'), { env });
  let page;
  held.screen = {
    eval: (expression) => page.evaluate(expression),
    clock: () => throughRoundTrips(() => page.evaluate('performance.now()')),
    shot: (file) => page.screenshot({ path: file }),
    close: () => browser.close(),
  };
  page = await browser.newPage();
  await page.goto(held.velmora.url);
}

async function webkit({ dir, phone, velmoraEnv, held }) {
  const port = await freePort();
  held.velmora = await startVelmora(phone.program, path.join(dir, 'shell'), {
    window: true, adb: phone.adb, env: { ...velmoraEnv, ...inspectorEnv(port) } });
  if (!held.velmora.url) return;
  const page = await InspectedPage.connect(port, 'window=main');
  held.screen = {
    eval: (expression) => page.eval(expression),
    // The value of a plain expression comes back with its answer, in one round trip.
    // The web view's clock keeps whole milliseconds.
    clock: () => throughWallClock(() => page.eval('performance.timeOrigin'), async () => {
      const r = await page.send('Runtime.evaluate', { expression: 'performance.now()', returnByValue: true });
      return r.result.value;
    }, 1),
    shot: async (file) => {
      await parkPointer();
      screenshot(file);
    },
    close: async () => page.close(),
  };
}

const result = { size: SIZE, rate: RATE, frames, sessions };
let failed = false;
for (const name of ['chromium', 'webkit']) {
  if (!screens.includes(name)) {
    result[name] = { skipped: 'not asked for' };
    continue;
  }
  if (name === 'webkit' && !process.env.DISPLAY) {
    result[name] = { skipped: 'no display (run under xvfb-run)' };
    continue;
  }
  if (name === 'webkit' && typeof WebSocket === 'undefined') {
    result[name] = { skipped: 'node without --experimental-websocket' };
    continue;
  }
  try {
    result[name] = await measure(name, name === 'chromium' ? chromium : webkit);
  } catch (e) {
    process.stderr.write(`${e.stack ?? e}\n`);
    result[name] = { skipped: `failed: ${String(e.message ?? e).split('\n')[0].slice(0, 200)}` };
    failed = true;
  }
}
fs.writeFileSync(out, JSON.stringify(result) + '\n');
process.exit(failed ? 1 : 0);
