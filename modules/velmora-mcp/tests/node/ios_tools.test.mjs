// The iPhone as an agent meets it: the official MCP client against the test server,
// whose iPhone services reach the stand-in iPhone (testing/iphone) through its
// usbmuxd socket, with the console showing that iPhone. Files over its AFC folder,
// its installed apps and a screenshot through its screenshot service (iOS 16).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { TESTING, startServer } from './stand_in.mjs';

const UDID = '00008101-000A1B2C3D4E5F60';

// The stand-in iPhone in its own folder, with a per-run PKI; resolves once it listens.
function standInIphone(root, afcRoot) {
  const pki = path.join(root, 'pki');
  execFileSync('/bin/sh', [path.join(TESTING, 'iphone', 'make_pki.sh'), pki], { stdio: ['ignore', 'ignore', 'inherit'] });
  const config = {
    devices: [{ udid: UDID, device_id: 7 }],
    faults: { pki, afc_root: afcRoot, values: { ProductVersion: '16.7.2' } },
  };
  fs.writeFileSync(path.join(root, 'config.json'), JSON.stringify(config));
  const socket = path.join(root, 'usbmuxd');
  const child = spawn('/usr/bin/python3', [path.join(TESTING, 'iphone', 'iphone.py'), '--socket', socket,
    '--config', path.join(root, 'config.json'), '--log', path.join(root, 'events.jsonl')],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line.startsWith('READY ')) resolve({ child, socket, exited });
    });
    exited.then((code) => reject(new Error(`the stand-in iPhone exited with ${code}`)));
  });
}

let root;
let afc;
let local;
let iphone;
let server;
let client;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-mcp-iphone-'));
  afc = path.join(root, 'afc');
  local = path.join(root, 'local');
  fs.mkdirSync(path.join(afc, 'DCIM'), { recursive: true });
  fs.mkdirSync(local);
  iphone = await standInIphone(root, afc);
  server = await startServer(['--usbmuxd', iphone.socket, '--console-ios', UDID]);
  client = new Client({ name: 'velmora-iphone-test', version: '0.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`)));
});

after(async () => {
  if (client) await client.close();
  let code = 0;
  if (server) {
    server.child.stdin.write('stop\n');
    await server.stopped;
    code = await server.exited;
  }
  // The stand-in goes whatever the server's end was, so the suite never hangs on it.
  if (iphone) {
    iphone.child.kill('SIGTERM');
    await iphone.exited;
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
  assert.equal(code, 0);
});

async function call(name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  return r.content[0].text;
}

test('the iPhone is listed', { timeout: 60000 }, async () => {
  const listed = await call('velmora_list_devices');
  assert.ok(listed.includes(`ios:${UDID} - Stand-in iPhone (iOS 16.7.2`), listed);
});

test('files go both ways over the phone\'s file service and never overwrite', { timeout: 60000 }, async () => {
  const bytes = Buffer.from(Array.from({ length: 3 * 1024 * 1024 + 17 }, (_, i) => (i * 7919) % 256));
  fs.writeFileSync(path.join(afc, 'DCIM', 'clip.mov'), bytes);
  fs.writeFileSync(path.join(local, 'notes.txt'), 'from the computer');
  fs.writeFileSync(path.join(afc, 'DCIM', 'notes.txt'), 'already there');

  const listing = await call('velmora_list_files', { path: 'ios:/DCIM' });
  assert.ok(listing.includes('clip.mov') && listing.includes('notes.txt'), listing);

  assert.equal(await call('velmora_push_file', { host_path: path.join(local, 'notes.txt'), path: 'ios:/DCIM' }),
    'Pushed notes.txt (17 B) to /DCIM/notes (1).txt');
  assert.equal(fs.readFileSync(path.join(afc, 'DCIM', 'notes (1).txt'), 'utf8'), 'from the computer');
  assert.equal(fs.readFileSync(path.join(afc, 'DCIM', 'notes.txt'), 'utf8'), 'already there');

  const into = path.join(local, 'in');
  const pulled = await call('velmora_pull_file', { path: 'ios:/DCIM/clip.mov', dest: into });
  assert.ok(pulled.startsWith('Pulled /DCIM/clip.mov ('), pulled);
  assert.ok(pulled.endsWith(`to ${path.join(into, 'clip.mov')}`), pulled);
  assert.deepEqual(fs.readFileSync(path.join(into, 'clip.mov')), bytes);
  assert.deepEqual(fs.readdirSync(into), ['clip.mov']);
});

test('installed apps are listed', { timeout: 60000 }, async () => {
  const apps = await call('velmora_list_apps', { kind: 'all' });
  assert.ok(apps.includes('com.example.notes') && apps.includes('Safari'), apps);
});

test('a screenshot comes back as the phone\'s PNG', { timeout: 60000 }, async () => {
  const shot = await client.callTool({ name: 'velmora_take_screenshot', arguments: { format: 'PNG', max_dimension: 0 } });
  assert.equal(shot.isError, false);
  assert.deepEqual(shot.content.map((c) => c.type), ['text', 'image']);
  assert.equal(shot.content[1].mimeType, 'image/png');
  const png = Buffer.from(shot.content[1].data, 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
});
