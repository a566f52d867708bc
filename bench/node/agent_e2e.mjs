// What an agent feels through the official MCP client with the stand-in Android
// phone (testing/android) mirrored in the console in headless Chromium:
//   * a `velmora_tap`, from the call to the second of its two control messages as the
//     stand-in scrcpy server reads them (its log stamps each with CLOCK_MONOTONIC,
//     the clock of process.hrtime here), and the call's own round trip;
//   * a `velmora_take_screenshot` (defaults: JPEG within 1568 pixels) from the request
//     to the image received, beside the bare `adb exec-out screencap -p` of the same
//     stand-in, one of each in turn, so both meet the same load.
// Writes one JSON object to OUT:
//   {"tap_ms": [...], "tap_call_ms": [...], "shot_ms": [...], "screencap_ms": [...], "shot_bytes": n}
//
//   node agent_e2e.mjs VELMORA_BINARY WORK_DIR OUT [TAPS] [SHOTS]
//
// Run it in a network namespace of its own (scripts/bench does): a headless start
// always takes the agent server's usual port. A screenshot of the mirrored console
// is left in WORK_DIR/mirror.png. Every wait is bounded.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, standInPhone, startBrowser, startVelmora } from '../../shell/ui/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [binary, work, out, tapsText, shotsText] = process.argv.slice(2);
const taps = Number(tapsText ?? 500);
const shots = Number(shotsText ?? 50);
if (!binary || !work || !out || !(taps > 0) || !(shots > 0)) {
  process.stderr.write('usage: node agent_e2e.mjs VELMORA_BINARY WORK_DIR OUT [TAPS] [SHOTS]\n');
  process.exit(2);
}
const WARM_UP = 20;

function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const now = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The stand-in phone shows the bench's chat screen, a full-size phone picture.
const state = path.resolve(work, 'phone');
const phone = standInPhone(path.resolve(binary), state);
fs.copyFileSync(path.join(here, '..', 'fixtures', 'chat_1080x2400.png'),
  path.join(state, 'phones', phone.serial, 'screen.png'));
const controlLog = path.join(state, 'scrcpy', `control-${phone.serial}.jsonl`);

// The control messages logged since the last look, read from where that look ended.
let logOffset = 0;
let logRest = '';
function newControls() {
  let fd;
  try {
    fd = fs.openSync(controlLog, 'r');
  } catch {
    return [];
  }
  try {
    const size = fs.fstatSync(fd).size;
    if (size <= logOffset) return [];
    const buf = Buffer.alloc(size - logOffset);
    fs.readSync(fd, buf, 0, buf.length, logOffset);
    logOffset = size;
    const text = logRest + buf.toString('utf8');
    const lines = text.split('\n');
    logRest = lines.pop();
    return lines.filter((l) => l.trim() !== '').map((l) => JSON.parse(l));
  } finally {
    fs.closeSync(fd);
  }
}

async function twoTouches() {
  const got = [];
  const end = now() + 10_000;
  while (got.length < 2) {
    got.push(...newControls().filter((m) => m.type === 'touch'));
    if (got.length >= 2) break;
    if (now() > end) throw new Error(`the tap's control messages never came: ${JSON.stringify(got)}`);
    await sleep(1);
  }
  if (got.length !== 2 || got[0].action !== 0 || got[1].action !== 1)
    throw new Error(`a tap is a down and an up: ${JSON.stringify(got)}`);
  return got[1].mono_ms;
}

function screencap() {
  return new Promise((resolve, reject) => {
    const t0 = now();
    const child = spawn(phone.adb, ['-s', phone.serial, 'exec-out', 'screencap', '-p'], {
      env: { ...process.env, ...phone.env }, stdio: ['ignore', 'pipe', 'ignore'] });
    let bytes = 0;
    child.stdout.on('data', (c) => { bytes += c.length; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    child.once('error', reject);
    child.once('close', (code) => {
      clearTimeout(timer);
      if (code === 0 && bytes > 0) resolve(now() - t0);
      else reject(new Error(`adb screencap ended ${code} after ${bytes} bytes`));
    });
  });
}

const velmora = await startVelmora(phone.program, path.resolve(work, 'shell'), { adb: phone.adb, env: phone.env });
let browser;
let client;
let failed = false;
try {
  if (!velmora.url) throw new Error(`no console address: ${velmora.stderr().slice(-2000)}`);
  const endpoint = await eventually(() => {
    const m = /^\[mcp\] MCP endpoint: (\S+)$/m.exec(fs.readFileSync(path.resolve(work, 'shell', 'velmora.out'), 'utf8'));
    return m ? m[1] : undefined;
  }, 30_000);
  if (!endpoint) throw new Error(`no MCP endpoint: ${velmora.stderr().slice(-2000)}`);

  browser = await startBrowser(path.resolve(work, 'browser'));
  const page = await browser.newPage();
  await page.goto(velmora.url);
  const row = await page.waitForSelector('[data-testid=device-row]', { timeout: 30_000 });
  await row.click();
  await page.waitForSelector('[data-testid=mirror]', { timeout: 30_000 });
  const playing = await eventually(
    () => page.$eval('[data-testid=video]', (c) => c.width > 0 && c.width !== 300), 30_000);
  if (!playing) throw new Error(`no video on the console: ${velmora.stderr().slice(-2000)}`);
  await page.screenshot({ path: path.resolve(work, 'mirror.png') });

  client = new Client({ name: 'velmora-bench', version: '1.0.0' });
  await within(30_000, client.connect(new StreamableHTTPClientTransport(new URL(endpoint))), 'MCP connect');
  const call = async (name, args) => {
    const result = await within(30_000, client.callTool({ name, arguments: args }), name);
    if (result.isError) throw new Error(`${name} failed: ${JSON.stringify(result.content)}`);
    return result;
  };
  // The agent takes the phone the console shows.
  const joined = await call('velmora_connect_device', { serial: phone.serial, platform: 'android' });
  process.stderr.write(`[bench] ${joined.content.map((c) => c.text ?? '').join(' ')}\n`);

  // Taps: whatever the mirror's own input left in the log is passed over first.
  newControls();
  const tapMs = [];
  const tapCallMs = [];
  for (let i = 0; i < WARM_UP + taps; ++i) {
    const t0 = now();
    await call('velmora_tap', { x: 0.5, y: 0.5 });
    const answered = now();
    const up = await twoTouches();
    if (i >= WARM_UP) {
      tapMs.push(up - t0);
      tapCallMs.push(answered - t0);
    }
  }

  const shotMs = [];
  const screencapMs = [];
  let shotBytes = 0;
  const shot = async () => {
    const t0 = now();
    const result = await call('velmora_take_screenshot', {});
    const ms = now() - t0;
    const image = result.content.find((c) => c.type === 'image');
    if (!image || !image.data) throw new Error(`no image: ${JSON.stringify(result.content).slice(0, 500)}`);
    shotBytes = Buffer.from(image.data, 'base64').length;
    return ms;
  };
  for (let i = 0; i < 3; ++i) {
    await shot();
    await screencap();
  }
  for (let i = 0; i < shots; ++i) {
    // Alternate the order, so neither side always runs right after the other.
    if (i % 2 === 0) {
      shotMs.push(await shot());
      screencapMs.push(await screencap());
    } else {
      screencapMs.push(await screencap());
      shotMs.push(await shot());
    }
  }
  fs.writeFileSync(out, JSON.stringify({ tap_ms: tapMs, tap_call_ms: tapCallMs, shot_ms: shotMs,
    screencap_ms: screencapMs, shot_bytes: shotBytes }) + '\n');
} catch (e) {
  process.stderr.write(`${e.stack ?? e}\n`);
  failed = true;
} finally {
  if (client) await client.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  await velmora.stop();
}
process.exit(failed ? 1 : 0);
