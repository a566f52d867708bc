// The MCP endpoint driven by the official MCP client, as an agent meets it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import net from 'node:net';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import Ajv2020 from 'ajv/dist/2020.js';
import { startServer } from './stand_in.mjs';


const INSTRUCTIONS = 
  "Android and iOS device control server. Use velmora_list_devices to find devices (lines are prefixed 'android:' or 'ios:'), velmora_connect_device to establish a session (set platform: 'ios' for iOS devices), then control devices with velmora_press_button, velmora_send_text, velmora_send_touch, velmora_send_scroll, and velmora_take_screenshot. On iOS, non-ASCII text (e.g. Chinese) is delivered either through the device clipboard or through the Lectrix keyboard, whichever the app is configured for; velmora_unicode_text picks one explicitly. Use velmora_get_ui_tree and velmora_find_on_screen for reliable UI element discovery on Android, and velmora_ocr to read text off the screen as text (offline OCR; on iOS it is the only way to read the screen without spending image tokens). Use velmora_macro_record/velmora_macro_stop/velmora_macro_play for automation recording and playback.";

async function stopServer(server) {
  server.child.stdin.write('stop\n');
  await server.stopped;
  return server.exited;
}

async function connect(port) {
  const client = new Client({ name: 'velmora-test', version: '0.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
  await client.connect(transport);
  return { client, transport };
}

function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--max-time', '10', ...args], (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
}

let server;
before(async () => { server = await startServer(['--console-android', 'emulator-5554']); });
after(async () => { if (server) await stopServer(server); });

test('initialize: version, capabilities, server info and instructions', { timeout: 30000 }, async () => {
  const { client, transport } = await connect(server.port);
  try {
    assert.equal(transport.protocolVersion, '2025-06-18');
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.deepEqual(client.getServerVersion(), { name: 'velmora', version: '1.1.25' });
    assert.equal(client.getInstructions(), INSTRUCTIONS);
    await client.ping();
  } finally {
    await client.close();
  }
});

test('tools/list: 32 tools sorted by name with valid 2020-12 schemas', { timeout: 30000 }, async () => {
  const { client } = await connect(server.port);
  try {
    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.equal(tools.length, 32);
    const names = tools.map((t) => t.name);
    assert.deepEqual(names, [...names].sort());
    assert.deepEqual(names.slice(0, 4),
      ['velmora_connect_device', 'velmora_disconnect_device', 'velmora_find_on_screen', 'velmora_get_device_ip']);
    assert.deepEqual(names.slice(-3), ['velmora_wifi_connect', 'velmora_wifi_disconnect', 'velmora_wifi_enable']);
    for (const t of tools) assert.deepEqual(Object.keys(t).sort(), ['description', 'inputSchema', 'name']);

    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.velmora_wifi_connect.inputSchema, byName.velmora_wifi_disconnect.inputSchema);
    assert.equal(byName.velmora_wifi_connect.inputSchema.title, 'AddressParams');
    assert.deepEqual(byName.velmora_rotate_device.inputSchema, { type: 'object', properties: {} });
    assert.ok(byName.velmora_list_apps.description.includes('identifiers' + ' '.repeat(24) + 'velmora_launch_app'));
    assert.deepEqual(byName.velmora_tap.inputSchema, {
      $schema: 'https://json-schema.org/draft/2020-12/schema',
      title: 'TapParams',
      type: 'object',
      properties: {
        x: { type: 'number', format: 'double', description: 'X position (0.0 to 1.0)' },
        y: { type: 'number', format: 'double', description: 'Y position (0.0 to 1.0)' },
      },
      required: ['x', 'y'],
    });
    const shot = byName.velmora_take_screenshot.inputSchema.properties.quality;
    assert.deepEqual(shot.type, ['integer', 'null']);
    assert.equal(shot.maximum, 255);

    const ajv = new Ajv2020({
      strict: true,
      allowUnionTypes: true,
      formats: { double: true, float: true, uint64: true, uint32: true, uint8: true },
    });
    const validators = {};
    for (const t of tools) validators[t.name] = ajv.compile(t.inputSchema);
    assert.ok(validators.velmora_tap({ x: 0.5, y: 1 }));
    assert.ok(!validators.velmora_tap({ x: '0.5', y: 1 }));
    assert.ok(!validators.velmora_tap({ y: 1 }));
    assert.ok(!validators.velmora_take_screenshot({ quality: 300 }));
    assert.ok(validators.velmora_take_screenshot({ quality: null }));
    assert.ok(validators.velmora_send_text({ text: 'hi' }));
  } finally {
    await client.close();
  }
});

test('tools/call: results, the error flag and protocol errors', { timeout: 30000 }, async () => {
  const { client } = await connect(server.port);
  try {
    // The console shows emulator-5554, so the agent has adopted it.
    const tap = await client.callTool({ name: 'velmora_tap', arguments: { x: 0.5, y: 0.5 } });
    assert.deepEqual(tap, {
      content: [{ type: 'text', text: 'Tapped at (0.50, 0.50)' }],
      isError: false,
    });

    await assert.rejects(client.callTool({ name: 'velmora_nope', arguments: {} }),
      (e) => e.code === -32602 && e.message.includes('tool not found'));
    await assert.rejects(client.callTool({ name: 'Velmora_tap', arguments: { x: 0, y: 0 } }),
      (e) => e.code === -32602 && e.message.includes('tool not found'));
    await assert.rejects(client.callTool({ name: 'velmora_tap' }),
      (e) => e.code === -32602 && e.message.endsWith('failed to deserialize parameters: missing field `x`'));
    await assert.rejects(client.callTool({ name: 'velmora_longtap', arguments: { x: 0, y: 0, duration_ms: -5 } }),
      (e) => e.code === -32602 &&
        e.message.endsWith('failed to deserialize parameters: invalid value: integer `-5`, expected u64'));
    await assert.rejects(client.listResources(), (e) => e.code === -32601);
    await assert.rejects(client.listPrompts(), (e) => e.code === -32601);
    await assert.rejects(client.callTool({ name: 'velmora_ocr', arguments: { path: '/nonexistent/velmora-ocr.png' } }),
      (e) => e.code === -32603 &&
        e.message.includes('OCR failed: could not read /nonexistent/velmora-ocr.png: No such file or directory'));

    // Several calls of one session at once.
    const many = await Promise.all(
      Array.from({ length: 8 }, () => client.callTool({ name: 'velmora_rotate_device', arguments: { junk: 1 } })));
    for (const r of many) assert.equal(r.content[0].text, 'Device rotated');
  } finally {
    await client.close();
  }
});

test('two sessions share one device state; a session can end', { timeout: 30000 }, async () => {
  const own = await startServer(['--console-android', 'phone-a']);
  const a = await connect(own.port);
  const b = await connect(own.port);
  try {
    assert.notEqual(a.transport.sessionId, b.transport.sessionId);
    const bye = await a.client.callTool({ name: 'velmora_disconnect_device', arguments: {} });
    assert.deepEqual(bye, {
      content: [{ type: 'text', text: 'Disconnected from phone-a (host app keeps mirroring)' }],
      isError: false,
    });
    // The other session sees the same (now empty) device state, and the detached
    // agent does not adopt the console's phone again.
    await new Promise((r) => setTimeout(r, 2500));
    const tap = await b.client.callTool({ name: 'velmora_tap', arguments: { x: 0.1, y: 0.1 } });
    assert.deepEqual(tap, { content: [{ type: 'text', text: 'No device connected' }], isError: true });

    const sessionId = a.transport.sessionId;
    await a.transport.terminateSession();
    const res = await fetch(`http://127.0.0.1:${own.port}/mcp`, {
      method: 'POST',
      headers: {
        'content-type': 'application/json',
        accept: 'application/json, text/event-stream',
        'mcp-session-id': sessionId,
      },
      body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list' }),
    });
    assert.equal(res.status, 404);
    await res.body?.cancel();
  } finally {
    await a.client.close();
    await b.client.close();
    assert.equal(await stopServer(own), 0);
  }
});

test('raw HTTP: 404, foreign origins and hosts, SSE framing', { timeout: 30000 }, async () => {
  const base = `http://127.0.0.1:${server.port}`;
  const init = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'curl', version: '0' } },
  });
  const post = ['-H', 'Content-Type: application/json', '-H', 'Accept: application/json, text/event-stream', '-d', init];
  const status = (out) => Number(out.trim().split('\n').pop());
  assert.equal(status(await curl(['-o', '/dev/null', '-w', '%{http_code}', `${base}/`])), 404);
  assert.equal(status(await curl(['-o', '/dev/null', '-w', '%{http_code}', `${base}/mcp/other`, ...post])), 404);
  assert.equal(status(await curl(['-o', '/dev/null', '-w', '%{http_code}', '-H', 'Origin: https://evil.example',
    `${base}/mcp`, ...post])), 403);
  assert.equal(status(await curl(['-o', '/dev/null', '-w', '%{http_code}', '-H', `Host: attacker.example:${server.port}`,
    `${base}/mcp`, ...post])), 403);
  assert.equal(status(await curl(['-o', '/dev/null', '-w', '%{http_code}', '-H', 'Origin: http://localhost:5173',
    `${base}/mcp`, ...post])), 200);

  const out = await curl(['-N', '-D', '-', `${base}/mcp`, ...post]);
  const [head, body] = out.split('\r\n\r\n');
  assert.match(head, /^HTTP\/1\.1 200/);
  assert.match(head, /content-type: text\/event-stream/i);
  assert.match(head, /mcp-session-id: [0-9a-f]{32}/i);
  assert.ok(body.startsWith('retry: 3000\n\n'), JSON.stringify(body));
  const data = body.split('\n').filter((l) => l.startsWith('data: '));
  assert.equal(data.length, 1);
  assert.equal(JSON.parse(data[0].slice(6)).result.protocolVersion, '2025-06-18');
  assert.ok(body.endsWith('\n\n'));
});

test('cancelling the token stops the server and frees the port', { timeout: 30000 }, async () => {
  const own = await startServer();
  const { client } = await connect(own.port);
  await client.listTools();
  const code = await stopServer(own);
  assert.equal(code, 0);
  await client.close().catch(() => {});
  await new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(own.port, '127.0.0.1', () => probe.close(resolve));
  });
});
