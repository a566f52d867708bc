// What the agent suites share: a private stand-in adb installation and the test server
// started against it.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const SERVER = process.env.VELMORA_MCP_TEST_SERVER;
export const TESTING = process.env.VELMORA_TESTING_DIR;
if (!SERVER) throw new Error('VELMORA_MCP_TEST_SERVER must name the test server executable');

// An SDK folder holding the stand-in adb, an empty home and the stand-in's state folder
// with the given phones; `prepare(state)` adds whatever else a suite needs there.
export function standInAdb(prefix, devices, prepare = () => {}) {
  if (!TESTING) throw new Error('VELMORA_TESTING_DIR must be set');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const tools = path.join(root, 'sdk', 'platform-tools');
  const home = path.join(root, 'home');
  const state = path.join(root, 'state');
  for (const dir of [tools, home, state]) fs.mkdirSync(dir, { recursive: true });
  fs.symlinkSync(path.join(TESTING, 'android', 'adb'), path.join(tools, 'adb'));
  fs.writeFileSync(path.join(state, 'devices.json'), JSON.stringify(devices));
  fs.writeFileSync(path.join(state, 'scenario.json'), JSON.stringify({ scrcpy: { size: [1080, 2400] } }));
  prepare(state);
  const serverFile = path.join(root, 'scrcpy-server-v2.7');
  fs.writeFileSync(serverFile, 'stand-in server jar');
  // The server checks the file it pushes by its digest: the stand-in's is accepted.
  const digest = crypto.createHash('sha256').update(fs.readFileSync(serverFile)).digest('hex');
  const env = { ...process.env, HOME: home, ANDROID_HOME: path.join(root, 'sdk'), VELMORA_FAKE_ADB_DIR: state,
    VELMORA_SCRCPY_SERVER_SHA256: digest };
  delete env.LOCALAPPDATA;
  return { root, state, env, serverFile };
}

// The test server: resolves once it prints "READY <port>"; `stopped` settles at "STOPPED".
export function startServer(args = [], env = process.env) {
  const child = spawn(SERVER, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
  const lines = createInterface({ input: child.stdout });
  let onStopped;
  const stopped = new Promise((resolve) => { onStopped = resolve; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    lines.on('line', (line) => {
      const m = /^READY (\d+)$/.exec(line);
      if (m) resolve({ port: Number(m[1]), child, stopped, exited });
      if (line === 'STOPPED') onStopped();
    });
  });
}
