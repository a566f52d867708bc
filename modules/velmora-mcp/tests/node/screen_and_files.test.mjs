// Screenshots, app tools and file tools as an agent meets them: the official MCP
// client against the test server, the agent connecting the stand-in phone
// (testing/android) on its own. The phone's screen is a PNG made by ImageMagick.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { standInAdb, startServer } from './stand_in.mjs';

const SERIAL = 'R58M123';

// One attached phone that has two apps and a gradient on its screen.
function standInPhone() {
  let phoneDir;
  const phone = standInAdb('velmora-mcp-screen-',
    [{ serial: SERIAL, state: 'device', model: 'SM_A525F', packages: ['com.example.notes', 'com.android.chrome'] }],
    (state) => {
      phoneDir = path.join(state, 'phones', SERIAL);
      fs.mkdirSync(phoneDir, { recursive: true });
      execFileSync('convert', ['-size', '1080x2400', 'gradient:white-navy', `PNG24:${path.join(phoneDir, 'screen.png')}`],
        { stdio: ['ignore', 'ignore', 'inherit'] });
    });
  return { ...phone, phoneDir };
}

// The words each monkey and am start command reached the phone's shell as.
function phoneCommands(phone) {
  const file = path.join(phone.state, 'phone-commands.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l).words);
}

// Width and height of a PNG or JPEG as ImageMagick reads it.
function identify(bytes, dir) {
  const file = path.join(dir, 'answer.img');
  fs.writeFileSync(file, bytes);
  return execFileSync('identify', ['-format', '%m %w %h', file], { encoding: 'utf8' });
}

let phone;
let server;
let client;
let local;

before(async () => {
  phone = standInPhone();
  local = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-mcp-local-'));
  server = await startServer(['--scrcpy-server', phone.serverFile, '--scrcpy-port', '0'], phone.env);
  client = new Client({ name: 'velmora-screen-test', version: '0.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`)));
  const connected = await client.callTool({ name: 'velmora_connect_device', arguments: { serial: SERIAL } });
  assert.equal(connected.content[0].text, `Connected to ${SERIAL} (1080x2400)`);
});

after(async () => {
  if (client) {
    await client.callTool({ name: 'velmora_disconnect_device', arguments: {} });
    await client.close();
  }
  if (server) {
    server.child.stdin.write('stop\n');
    await server.stopped;
    assert.equal(await server.exited, 0);
  }
  if (phone) fs.rmSync(phone.root, { recursive: true, force: true });
  if (local) fs.rmSync(local, { recursive: true, force: true });
});

async function call(name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  return r.content[0].text;
}

test('screenshots come back scaled as JPEG, or as the phone\'s own PNG', { timeout: 60000 }, async () => {
  const shot = await client.callTool({ name: 'velmora_take_screenshot', arguments: {} });
  assert.equal(shot.isError, false);
  assert.deepEqual(shot.content.map((c) => c.type), ['text', 'image']);
  assert.equal(shot.content[0].text, 'Captured 1080x2400 from adb screencap.');
  assert.equal(shot.content[1].mimeType, 'image/jpeg');
  assert.equal(identify(Buffer.from(shot.content[1].data, 'base64'), local), 'JPEG 706 1568');

  const exact = await client.callTool({ name: 'velmora_take_screenshot', arguments: { format: 'PNG', max_dimension: 0 } });
  assert.equal(exact.content[1].mimeType, 'image/png');
  assert.deepEqual(Buffer.from(exact.content[1].data, 'base64'), fs.readFileSync(path.join(phone.phoneDir, 'screen.png')));

  fs.writeFileSync(path.join(phone.phoneDir, 'screen.png'), 'not a picture');
  await assert.rejects(client.callTool({ name: 'velmora_take_screenshot', arguments: {} }),
    (e) => e.code === -32603 && e.message.endsWith('Screenshot failed: could not read the capture: neither a PNG nor a JPEG image'));
});

test('apps are listed, launched and links opened, with failures reported', { timeout: 60000 }, async () => {
  assert.equal(await call('velmora_list_apps', { filter: ' NOTES ' }),
    '1 app(s) matching "notes" of 2 (Android):\ncom.example.notes\t');
  assert.equal(await call('velmora_launch_app', { package: ' com.example.notes ' }), 'Launched com.example.notes');
  assert.equal(await call('velmora_launch_app', { package: "com.gone'; touch x; '" }),
    'Error: No activities found to run, monkey aborted.');
  const link = "https://example.com/it's?a=1&b=2";
  assert.equal(await call('velmora_open_url', { url: link }), `Opened ${link}`);
  assert.equal(await call('velmora_open_url', { url: link, browser_package: 'org.mozilla.firefox' }),
    `Error: Activity not started, unable to resolve Intent { act=android.intent.action.VIEW dat=${link} ` +
    'pkg=org.mozilla.firefox flg=0x10000000 }');
  assert.deepEqual(phoneCommands(phone), [
    ['monkey', '-p', 'com.example.notes', '-c', 'android.intent.category.LAUNCHER', '1'],
    ['monkey', '-p', "com.gone'; touch x; '", '-c', 'android.intent.category.LAUNCHER', '1'],
    ['am', 'start', '-a', 'android.intent.action.VIEW', '-d', link, '-p', 'com.android.chrome'],
    ['am', 'start', '-a', 'android.intent.action.VIEW', '-d', link, '-p', 'org.mozilla.firefox'],
  ]);
  assert.ok(!fs.existsSync(path.join(phone.phoneDir, 'x')));
});

test('files go both ways byte for byte and never overwrite', { timeout: 60000 }, async () => {
  const folder = path.join(phone.phoneDir, 'sdcard', 'Download');
  fs.mkdirSync(folder, { recursive: true });
  const bytes = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 7919) % 256));
  fs.writeFileSync(path.join(local, 'blob.bin'), bytes);

  assert.equal(await call('velmora_push_file', { host_path: path.join(local, 'blob.bin'), path: folder }),
    `Pushed blob.bin (68.4 KB) to ${folder}/blob.bin`);
  assert.equal(await call('velmora_push_file', { host_path: path.join(local, 'blob.bin'), path: `android:${folder}` }),
    `Pushed blob.bin (68.4 KB) to ${folder}/blob (1).bin`);
  assert.deepEqual(fs.readFileSync(path.join(folder, 'blob.bin')), bytes);
  assert.deepEqual(fs.readFileSync(path.join(folder, 'blob (1).bin')), bytes);

  const listing = await call('velmora_list_files', { path: folder, filter: 'BLOB' });
  assert.ok(listing.startsWith(`2 of 2 entries in android:${folder} on ${SERIAL} match "blob" (0 folders):`), listing);

  const into = path.join(local, 'pulled');
  assert.equal(await call('velmora_pull_file', { path: `${folder}/blob.bin`, dest: into }),
    `Pulled ${folder}/blob.bin (68.4 KB) to ${into}/blob.bin`);
  fs.writeFileSync(path.join(into, 'blob (1).bin'), 'mine');
  assert.equal(await call('velmora_pull_file', { path: `${folder}/blob.bin`, dest: into }),
    `Pulled ${folder}/blob.bin (68.4 KB) to ${into}/blob (2).bin`);
  assert.deepEqual(fs.readFileSync(path.join(into, 'blob.bin')), bytes);
  assert.deepEqual(fs.readFileSync(path.join(into, 'blob (2).bin')), bytes);
  assert.equal(fs.readFileSync(path.join(into, 'blob (1).bin'), 'utf8'), 'mine');

  assert.equal(await call('velmora_pull_file', { path: folder, dest: into }),
    `Error: ${folder} is a folder - list it and pull its files`);
  assert.deepEqual(fs.readdirSync(into).sort(), ['blob (1).bin', 'blob (2).bin', 'blob.bin']);
});
