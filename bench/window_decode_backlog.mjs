// Decode backlog of the mirror: the stand-in phone streams 1080 × 2400 H.264 at 60
// frames per second for SECONDS (30 by default), once into the native GTK/WebKitGTK
// window and once into headless Chromium, and the decoder's own queue length (the
// figure adaptive quality reads) is sampled every 250 ms, with the frames decoded.
// A decoder that keeps up holds its queue near zero; one that falls behind shows a
// queue that grows from the first seconds to the last.
//
// Needs a display for the native window:
//   xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- \
//     node --experimental-websocket bench/window_decode_backlog.mjs build/test/shell/velmora [SECONDS]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { eventually, standInPhone, startBrowser, startVelmora, TESTING_DIR } from "../shell/ui/e2e/harness.mjs";
import { freePort, InspectedPage, inspectorEnv, XWindow } from "../shell/ui/e2e/native.mjs";

const binary = path.resolve(process.argv[2] ?? "build/test/shell/velmora");
const seconds = Number(process.argv[3] ?? 30);
const WIDTH = 1080;
const HEIGHT = 2400;
const RATE = 60;
const root = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-backlog-"));

// Wraps the page's decoder so that its queue and output can be read; installed
// before the console builds its decoder.
const WATCH = `(() => {
  if (window.__decodeWatch) return true;
  const Stock = window.VideoDecoder;
  const watch = (window.__decodeWatch = { decoders: [], outputs: 0 });
  window.VideoDecoder = class extends Stock {
    constructor(init) {
      super({ output: (f) => { watch.outputs++; init.output(f); }, error: (e) => init.error(e) });
      watch.decoders.push(this);
    }
  };
  return true;
})()`;
const SAMPLE = `(() => {
  const w = window.__decodeWatch;
  const d = w && w.decoders[w.decoders.length - 1];
  return { at: performance.now(), queue: d ? d.decodeQueueSize : -1, state: d ? d.state : "none", outputs: w ? w.outputs : 0 };
})()`;

/// The stand-in's clip, made before the phone is asked to stream it so that making it
/// does not eat into the connect's time limits.
function prepareClip(state) {
  const code = `import sys; sys.path.insert(0, ${JSON.stringify(path.join(TESTING_DIR, "android"))})
import scrcpy_server as s
s.make_clip(s.State(${JSON.stringify(state)}, "R58M123"), "h264", ${WIDTH}, ${HEIGHT}, ${RATE})`;
  const r = spawnSync("/usr/bin/python3", ["-c", code], { stdio: "inherit", timeout: 600_000 });
  if (r.status !== 0) throw new Error("could not make the 1080x2400 clip");
}

/// Samples `evaluate(SAMPLE)` for `seconds` from the first decoded frame.
async function measure(evaluate) {
  const first = await eventually(async () => ((await evaluate(SAMPLE)).outputs > 0 ? true : undefined), 60_000, 100);
  if (!first) throw new Error("no frame was decoded");
  const samples = [];
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    samples.push(await evaluate(SAMPLE));
    await new Promise((r) => setTimeout(r, 250));
  }
  return samples;
}

function summary(name, samples) {
  const q = samples.map((s) => s.queue);
  const span = (samples.at(-1).at - samples[0].at) / 1000;
  const fps = (samples.at(-1).outputs - samples[0].outputs) / span;
  const window = Math.max(1, Math.floor(samples.length / 6));
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  return {
    window: name,
    seconds: Number(span.toFixed(1)),
    decodedFps: Number(fps.toFixed(1)),
    queueMax: Math.max(...q),
    queueMean: Number(mean(q).toFixed(2)),
    queueFirstSixth: Number(mean(q.slice(0, window)).toFixed(2)),
    queueLastSixth: Number(mean(q.slice(-window)).toFixed(2)),
    decoderStates: [...new Set(samples.map((s) => s.state))].join(","),
  };
}

async function native() {
  const work = path.join(root, "native");
  const state = path.join(root, "native-phone");
  const phone = standInPhone(binary, state, { clip_size: [WIDTH, HEIGHT], rate: RATE });
  prepareClip(state);
  const port = await freePort();
  const velmora = await startVelmora(phone.program, work, { window: true, adb: phone.adb, env: { ...phone.env, ...inspectorEnv(port) } });
  let page;
  try {
    page = await InspectedPage.connect(port, "window=main");
    await page.eval(WATCH);
    await eventually(() => page.eval(`!!document.querySelector("[data-testid=device-row]")`), 30_000);
    await new XWindow(page).click("[data-testid=device-row]");
    return summary("native WebKitGTK", await measure((e) => page.eval(e)));
  } finally {
    page?.close();
    await velmora.stop();
  }
}

async function chromium() {
  const work = path.join(root, "chromium");
  const state = path.join(root, "chromium-phone");
  const phone = standInPhone(binary, state, { clip_size: [WIDTH, HEIGHT], rate: RATE });
  prepareClip(state);
  const velmora = await startVelmora(phone.program, work, { adb: phone.adb, env: phone.env });
  const browser = await startBrowser(work);
  try {
    await browser.addInitScript(`localStorage.getItem("mcp_enabled") === null && localStorage.setItem("mcp_enabled", "false"); ${WATCH};`);
    const page = await browser.newPage();
    const logs = [];
    page.on("console", (m) => logs.push(m.text()));
    await page.goto(velmora.url);
    await (await page.waitForSelector("[data-testid=device-row]", { timeout: 30_000 })).click();
    try {
      return summary("headless Chromium", await measure((e) => page.evaluate(e)));
    } catch (e) {
      throw new Error(`${e.message}; the page said: ${logs.slice(-6).join(" | ")}`);
    }
  } finally {
    await browser.close();
    await velmora.stop();
  }
}

const only = process.env.BACKLOG_ONLY;
const results = [];
for (const run of [native, chromium].filter((r) => !only || r.name === only)) {
  try {
    results.push(await run());
  } catch (e) {
    results.push({ window: run.name, error: String(e?.message ?? e) });
  }
}
console.log(`${WIDTH}x${HEIGHT} H.264 at ${RATE} fps for ${seconds} s; decode queue sampled every 250 ms`);
console.table(results);
fs.rmSync(root, { recursive: true, force: true });
