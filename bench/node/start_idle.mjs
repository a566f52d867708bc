// What a user waits for at launch and what the program keeps while it waits: the
// headless shell from its launch to the console served and the MCP endpoint
// answering, and its resident memory after that start and after an idle period.
// Writes one JSON object to OUT:
//   {"start_ms": [...], "version_ms": [...], "rss_start_MiB": n, "rss_idle_MiB": n, "rss_idle_max_MiB": n, "idle_s": n}
//
//   node start_idle.mjs VELMORA_BINARY WORK_DIR OUT [STARTS] [IDLE_SECONDS]
//
// Run it in a network namespace of its own (scripts/bench does): a headless start
// always takes the agent server's usual port, which another program on the machine
// may hold. No phone is attached; the stand-in adb answers with an empty list.
// Every wait is bounded.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const testing = path.resolve(here, '../../testing');
const [binary, work, out, startsText, idleText] = process.argv.slice(2);
const starts = Number(startsText ?? 10);
const idleSeconds = Number(idleText ?? 60);
if (!binary || !work || !out || !(starts > 0) || !(idleSeconds >= 0)) {
  process.stderr.write('usage: node start_idle.mjs VELMORA_BINARY WORK_DIR OUT [STARTS] [IDLE_SECONDS]\n');
  process.exit(2);
}

// One home for every start, as a user's: the first start (untimed) writes what a
// first start writes, the timed ones find it there.
fs.rmSync(work, { recursive: true, force: true });
const home = path.join(work, 'home');
const run = path.join(work, 'run');
const bin = path.join(work, 'bin');
const phone = path.join(work, 'phone');
for (const d of [home, bin, phone]) fs.mkdirSync(d, { recursive: true });
fs.mkdirSync(run, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(phone, 'devices.json'), '[]');
fs.symlinkSync(path.join(testing, 'android', 'adb'), path.join(bin, 'adb'));
const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
  VELMORA_FAKE_ADB_DIR: phone };
delete env.XDG_DATA_HOME;
delete env.XDG_CONFIG_HOME;
delete env.VELMORA_LOG_STDERR;

const now = () => Number(process.hrtime.bigint()) / 1e6;

async function answers(url, init = {}) {
  const r = await fetch(url, { ...init, redirect: 'manual', signal: AbortSignal.timeout(10_000) });
  await r.arrayBuffer();
  if (r.status === 200) return;
  // The console's entry trades its token for a cookie and sends the page on to its
  // own address: the console is served once that address answers with the page.
  const cookie = r.headers.get('set-cookie');
  const to = r.headers.get('location');
  if (r.status >= 300 && r.status < 400 && to && cookie)
    return answers(new URL(to, url).href, { headers: { Cookie: cookie.split(';')[0] } });
  throw new Error(`${url}: HTTP ${r.status}`);
}

// Launch, then both addresses printed and each answering a request: the console its
// page, the endpoint an initialize. Resolves with the child and the milliseconds taken.
function launch() {
  return new Promise((resolve, reject) => {
    const t0 = now();
    const child = spawn(binary, ['--headless', '--port', '0', '--scrcpy-port', '0'], {
      env, stdio: ['ignore', 'pipe', 'pipe'] });
    let said = '';
    let said_err = '';
    let settled = false;
    const timer = setTimeout(() => finish(new Error(`no start within 30 s: ${said_err.slice(-1000)}`)), 30_000);
    function finish(error, value) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error) {
        child.kill('SIGKILL');
        reject(error);
      } else resolve(value);
    }
    child.stderr.on('data', (c) => { said_err += c; });
    child.once('exit', (code, signal) => finish(new Error(`velmora ended (${code ?? signal}): ${said_err.slice(-1000)}`)));
    child.stdout.on('data', async (c) => {
      said += c;
      const console_ = /^Velmora console: (\S+)$/m.exec(said);
      const mcp = /^\[mcp\] MCP endpoint: (\S+)$/m.exec(said);
      if (!console_ || !mcp || settled) return;
      try {
        await Promise.all([
          answers(console_[1]),
          answers(mcp[1], { method: 'POST', headers: { 'Content-Type': 'application/json',
            Accept: 'application/json, text/event-stream' }, body: JSON.stringify({ jsonrpc: '2.0', id: 1,
            method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {},
              clientInfo: { name: 'velmora-bench', version: '1.0.0' } } }) }),
        ]);
        finish(null, { child, ms: now() - t0 });
      } catch (e) {
        finish(e);
      }
    });
  });
}

// The same program's `--version`: its load (the dynamic linker binding every library
// it links) and static start-up, with nothing served; the floor beneath a start.
function version() {
  return new Promise((resolve, reject) => {
    const t0 = now();
    const child = spawn(binary, ['--version'], { env, stdio: ['ignore', 'ignore', 'ignore'] });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    child.once('error', reject);
    child.once('exit', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(now() - t0);
      else reject(new Error(`velmora --version ended ${code}`));
    });
  });
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 20_000);
  await exited;
  clearTimeout(t);
}

function rssMiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let failed = false;
try {
  await stop((await launch()).child);
  const startMs = [];
  const versionMs = [];
  for (let i = 0; i < starts; ++i) {
    const { child, ms } = await launch();
    startMs.push(ms);
    await stop(child);
    versionMs.push(await version());
  }
  // Memory: a second after the start has settled, then sampled each second of the
  // idle period, the last sample and the largest kept.
  const { child } = await launch();
  try {
    await sleep(1000);
    const rssStart = rssMiB(child.pid);
    let rssIdle = rssStart;
    let rssMax = rssStart;
    for (let s = 0; s < idleSeconds; ++s) {
      await sleep(1000);
      rssIdle = rssMiB(child.pid);
      rssMax = Math.max(rssMax, rssIdle);
    }
    fs.writeFileSync(out, JSON.stringify({ start_ms: startMs, version_ms: versionMs, rss_start_MiB: rssStart, rss_idle_MiB: rssIdle,
      rss_idle_max_MiB: rssMax, idle_s: idleSeconds }) + '\n');
  } finally {
    await stop(child);
  }
} catch (e) {
  process.stderr.write(`${e.stack ?? e}\n`);
  failed = true;
}
process.exit(failed ? 1 : 0);
