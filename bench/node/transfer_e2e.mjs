// A large copy through the console's file manager in headless Chromium, beside plain
// adb of the same stand-in phone (testing/android): a download of FILE_MIB MiB from
// the phone into Documents and an upload of as many to the phone, from the click to
// the transfer shown done (its progress events on the page throughout), and `adb pull`
// and `adb push` of the same file, timed from their start to their end. One of each
// in turn per repetition, so both meet the same load. Writes one JSON object to OUT:
//   {"bytes": n, "download_s": [...], "pull_s": [...], "upload_s": [...], "push_s": [...]}
//
//   node transfer_e2e.mjs VELMORA_BINARY WORK_DIR OUT [REPETITIONS] [FILE_MIB]
//
// Run it in a network namespace of its own (scripts/bench does): a headless start
// always takes the agent server's usual port. Every wait is bounded.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { eventually, standInPhone, startBrowser, startVelmora } from '../../shell/ui/e2e/harness.mjs';

const [binary, work, out, repsText, mibText] = process.argv.slice(2);
const reps = Number(repsText ?? 3);
const mib = Number(mibText ?? 256);
if (!binary || !work || !out || !(reps > 0) || !(mib > 0)) {
  process.stderr.write('usage: node transfer_e2e.mjs VELMORA_BINARY WORK_DIR OUT [REPETITIONS] [FILE_MIB]\n');
  process.exit(2);
}
const bytes = mib * 1024 * 1024;
const LIMIT_MS = 600_000;  // one copy, however loaded the machine

const now = () => Number(process.hrtime.bigint()) / 1e6;

const state = path.resolve(work, 'phone');
const phone = standInPhone(path.resolve(binary), state);
fs.writeFileSync(path.join(state, 'scenario.json'), JSON.stringify({ phone_root: true }));
// A screen that is on, as the file manager's phone has in the console's own checks.
const devices = path.join(state, 'devices.json');
fs.writeFileSync(devices, JSON.stringify(JSON.parse(fs.readFileSync(devices, 'utf8'))
  .map((d) => ({ ...d, display_power: 'ON' }))));
const download = path.join(state, 'phones', phone.serial, 'sdcard', 'Download');
fs.mkdirSync(download, { recursive: true });
const local = path.resolve(work, 'local');
fs.mkdirSync(local, { recursive: true });
const picks = path.join(local, 'picks.json');
fs.writeFileSync(picks, '[]');

// One file of random bytes; every copy of a repetition is a link to it under a name
// of its own, so each transfer has its own row on the page.
function randomFile(file) {
  const fd = fs.openSync(file, 'w');
  for (let left = bytes; left > 0; left -= 1 << 24) fs.writeSync(fd, crypto.randomBytes(Math.min(left, 1 << 24)));
  fs.closeSync(fd);
}
const source = path.join(local, 'source.bin');
randomFile(source);

function adb(args) {
  return new Promise((resolve, reject) => {
    const t0 = now();
    const child = spawn(phone.adb, ['-s', phone.serial, ...args], {
      env: { ...process.env, ...phone.env }, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (c) => { err += c; });
    const timer = setTimeout(() => child.kill('SIGKILL'), LIMIT_MS);
    child.once('error', reject);
    child.once('close', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve((now() - t0) / 1e3);
      else reject(new Error(`adb ${args.join(' ')} ended ${code}: ${err}`));
    });
  });
}

function sameSize(file) {
  try {
    return fs.statSync(file).size === bytes;
  } catch {
    return false;
  }
}

const velmora = await startVelmora(phone.program, path.resolve(work, 'shell'), {
  adb: phone.adb, env: { ...phone.env, VELMORA_HEADLESS_PICKS: picks } });
const documents = path.join(velmora.home, 'Documents');
let browser;
let fm;
let failed = false;
try {
  if (!velmora.url) throw new Error(`no console address: ${velmora.stderr().slice(-2000)}`);
  browser = await startBrowser(path.resolve(work, 'browser'), { viewport: { width: 760, height: 560 } });
  // The phone's session comes from the main window.
  const main = await browser.newPage();
  await main.goto(velmora.url);
  await (await main.waitForSelector('[data-testid=device-row]', { timeout: 30_000 })).click();
  await main.waitForSelector('[data-testid=mirror]', { timeout: 30_000 });

  fm = await browser.newPage();
  const entry = (name) => `[data-testid=fm-entry][data-name="${name}"]`;
  const transfer = (name) => `[data-testid=fm-transfer][data-name="${name}"]`;
  const transferState = (name) => fm.$eval(transfer(name), (e) => e.dataset.state).catch(() => null);
  await fm.goto(velmora.entry('file-manager'));
  await fm.waitForSelector(entry('Download'), { timeout: 30_000 });
  await fm.click(`${entry('Download')} button`);

  // Click to the transfer's row shown done; any other end is a failure.
  async function done(name, click) {
    const t0 = now();
    await click();
    let last = null;
    const finished = await eventually(async () => {
      last = await transferState(name);
      return last === 'done' || last === 'failed' || last === 'cancelled';
    }, LIMIT_MS, 5);
    const s = (now() - t0) / 1e3;
    if (!finished || last !== 'done') throw new Error(`${name}: the transfer ended ${last}: ${velmora.stderr().slice(-1500)}`);
    return s;
  }

  const result = { bytes, download_s: [], pull_s: [], upload_s: [], push_s: [] };
  for (let i = 0; i < reps; ++i) {
    const down = `down-${i}.bin`;
    fs.linkSync(source, path.join(download, down));
    // The listing shows the new file after a reload of the folder.
    await fm.click('[data-testid=fm-up]');
    await fm.waitForSelector(entry('Download'), { timeout: 30_000 });
    await fm.click(`${entry('Download')} button`);
    await fm.waitForSelector(entry(down), { timeout: 30_000 });
    result.download_s.push(await done(down, () => fm.click(`${entry(down)} [data-testid=fm-download]`)));
    if (!sameSize(path.join(documents, down))) throw new Error(`${down} is not whole in Documents`);
    fs.rmSync(path.join(documents, down));

    const pulled = path.join(local, `pulled-${i}.bin`);
    result.pull_s.push(await adb(['pull', `/sdcard/Download/${down}`, pulled]));
    if (!sameSize(pulled)) throw new Error(`${pulled} is not whole`);
    fs.rmSync(pulled);

    const up = `up-${i}.bin`;
    fs.linkSync(source, path.join(local, up));
    fs.writeFileSync(picks, JSON.stringify([[path.join(local, up)]]));
    result.upload_s.push(await done(up, () => fm.click('[data-testid=fm-upload]')));
    if (!sameSize(path.join(download, up))) throw new Error(`${up} is not whole on the phone`);

    result.push_s.push(await adb(['push', path.join(local, up), `/sdcard/Download/pushed-${i}.bin`]));
    if (!sameSize(path.join(download, `pushed-${i}.bin`))) throw new Error(`pushed-${i}.bin is not whole`);
    for (const f of [path.join(local, up), path.join(download, up), path.join(download, `pushed-${i}.bin`),
      path.join(download, down)]) fs.rmSync(f, { force: true });
  }
  await fm.screenshot({ path: path.resolve(work, 'file-manager.png') });
  fs.writeFileSync(out, JSON.stringify(result) + '\n');
} catch (e) {
  process.stderr.write(`${e.stack ?? e}\n`);
  if (fm) await fm.screenshot({ path: path.resolve(work, 'file-manager-failure.png') }).catch(() => {});
  failed = true;
} finally {
  if (browser) await browser.close().catch(() => {});
  await velmora.stop();
}
process.exit(failed ? 1 : 0);
