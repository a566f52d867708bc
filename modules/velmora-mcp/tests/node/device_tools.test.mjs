// The device tools as an agent meets them: the official MCP client against the test
// server with no console, so the agent connects the stand-in phone (testing/android:
// the stand-in adb and scrcpy server) on its own and drives it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { standInAdb, startServer } from './stand_in.mjs';

const SERIAL = 'R58M123';

const UI_XML = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>" +
  '<hierarchy rotation="0"><node index="0" text="" resource-id="" class="android.widget.FrameLayout" ' +
  'package="com.example" content-desc="" checkable="false" checked="false" clickable="false" enabled="true" ' +
  'focusable="false" focused="false" scrollable="false" long-clickable="false" password="false" selected="false" ' +
  'bounds="[0,0][1080,2400]"><node index="0" text="OK" resource-id="com.example:id/ok" ' +
  'class="android.widget.Button" package="com.example" content-desc="Confirm" checkable="false" checked="false" ' +
  'clickable="true" enabled="true" focusable="true" focused="false" scrollable="false" long-clickable="false" ' +
  'password="false" selected="false" bounds="[440,1100][640,1300]" /></node></hierarchy>';

// One attached phone whose UI dump holds an OK button.
function standInPhone() {
  return standInAdb('velmora-mcp-device-',
    [{ serial: SERIAL, state: 'device', model: 'SM_A525F', wifi_ip: '192.168.1.23' }],
    (state) => {
      fs.mkdirSync(path.join(state, 'uiautomator'));
      fs.writeFileSync(path.join(state, 'uiautomator', `${SERIAL}.xml`), UI_XML);
    });
}

// What the stand-in scrcpy server decoded from the control socket, one object a message.
function controlLog(phone) {
  const file = path.join(phone.state, 'scrcpy', `control-${SERIAL}.jsonl`);
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
}

// Waits until the decoder has written at least `count` messages (it writes as it reads).
async function controlMessages(phone, count) {
  for (let i = 0; i < 500 && controlLog(phone).length < count; i++) await new Promise((r) => setTimeout(r, 20));
  return controlLog(phone);
}

function serverAlive(phone) {
  const pidFile = path.join(phone.state, 'scrcpy', `server-${SERIAL}.pid`);
  if (!fs.existsSync(pidFile)) return false;
  const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    return cmdline.includes('scrcpy_server.py') && stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

let phone;
let server;
let client;

before(async () => {
  phone = standInPhone();
  server = await startServer(['--scrcpy-server', phone.serverFile, '--scrcpy-port', '0'], phone.env);
  client = new Client({ name: 'velmora-device-test', version: '0.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`)));
});

after(async () => {
  await client?.close();
  if (server) {
    server.child.stdin.write('stop\n');
    await server.stopped;
    assert.equal(await server.exited, 0);
  }
  if (phone) fs.rmSync(phone.root, { recursive: true, force: true });
});

async function call(name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  return { text: r.content[0].text, isError: r.isError };
}

test('without a device the tools say so', { timeout: 60000 }, async () => {
  assert.deepEqual(await call('velmora_tap', { x: 0.5, y: 0.5 }), { text: 'No device connected', isError: true });
  assert.deepEqual(await call('velmora_disconnect_device'), { text: 'No device connected', isError: true });
  const failed = await call('velmora_connect_device', { serial: 'nosuchphone' });
  assert.ok(failed.text.startsWith('Failed to start scrcpy: '), failed.text);
  assert.equal(failed.isError, true);
  await assert.rejects(client.callTool({ name: 'velmora_connect_device', arguments: {} }),
    (e) => e.code === -32602 && e.message.endsWith('missing field `serial`'));
  assert.deepEqual(await call('velmora_macro_play', { name: 'nothing' }),
    { text: "Macro 'nothing' not found", isError: true });
});

test('an agent connects the stand-in phone on its own and drives it', { timeout: 120000 }, async () => {
  const listed = await call('velmora_list_devices');
  assert.equal(listed.text, `android:${SERIAL} - SM_A525F (device)`);

  assert.deepEqual(await call('velmora_connect_device', { serial: SERIAL }),
    { text: `Connected to ${SERIAL} (1080x2400)`, isError: false });
  assert.ok(serverAlive(phone));

  assert.equal((await call('velmora_tap', { x: 0.5, y: 0.25 })).text, 'Tapped at (0.50, 0.25)');
  let log = await controlMessages(phone, 2);
  assert.deepEqual(log.slice(0, 2).map((m) => [m.type, m.action, m.x, m.y, m.width, m.height]),
    [['touch', 0, 540, 600, 1080, 2400], ['touch', 1, 540, 600, 1080, 2400]]);

  assert.equal((await call('velmora_send_text', { text: 'hi' })).text, 'Typed: hi (then Enter)');
  assert.equal((await call('velmora_unicode_text', { text: 'h\u00e9', enter: false, method: 'nonsense' })).text,
    'Typed: h\u00e9');
  assert.equal((await call('velmora_send_scroll', { x: 0.5, y: 0.5, dx: 0, dy: 1 })).text,
    'Scrolled at (0.50, 0.50) by (0.00, 1.00)');
  assert.equal((await call('velmora_press_button', { button: 'home' })).text, 'Pressed home');
  assert.deepEqual(await call('velmora_press_button', { button: 'Home' }),
    { text: 'Unknown button: Home', isError: true });
  log = await controlMessages(phone, 9);
  const rest = log.slice(2, 9);
  assert.deepEqual(rest[0], { ...rest[0], type: 'text', text: 'hi' });
  assert.deepEqual([rest[1].type, rest[1].action, rest[1].keycode], ['key', 0, 66]);
  assert.deepEqual([rest[2].type, rest[2].action, rest[2].keycode], ['key', 1, 66]);
  assert.deepEqual([rest[3].type, rest[3].text, rest[3].paste], ['set_clipboard', 'h\u00e9', true]);
  assert.deepEqual([rest[4].type, rest[4].hscroll_raw, rest[4].vscroll_raw], ['scroll', 0, 32767]);
  assert.deepEqual([rest[5].type, rest[5].action, rest[5].keycode], ['key', 0, 3]);
  assert.deepEqual([rest[6].type, rest[6].action, rest[6].keycode], ['key', 1, 3]);

  const tree = await call('velmora_get_ui_tree');
  assert.ok(tree.text.startsWith('Screen: 1080x2400\n'), tree.text);
  assert.ok(tree.text.includes('OK'), tree.text);
  const found = JSON.parse((await call('velmora_find_on_screen', { text: 'OK' })).text);
  assert.equal(found.length, 1);
  assert.equal(found[0].resource_id, 'com.example:id/ok');
  assert.equal(found[0].clickable, true);

  assert.equal((await call('velmora_shell', { command: 'echo hello' })).text, 'hello\n');
  assert.equal((await call('velmora_get_device_ip', { serial: SERIAL })).text, 'IP: 192.168.1.23');

  // A macro: recorded from the agent's own input, kept, replayed twice, deleted.
  assert.equal((await call('velmora_macro_record', { name: 'm1' })).text, "Recording macro 'm1'");
  await call('velmora_tap', { x: 0.1, y: 0.9 });
  await call('velmora_press_button', { button: 'back' });
  assert.equal((await call('velmora_macro_stop')).text, "Saved macro 'm1' with 3 events");
  assert.equal((await call('velmora_macro_list')).text, 'm1 (3 events)');
  const start = (await controlMessages(phone, 13)).length;
  assert.equal((await call('velmora_macro_play', { name: 'm1', repeat: 2 })).text,
    "Played macro 'm1' (3 events, 2 time(s))");
  log = await controlMessages(phone, start + 8);
  const replayed = log.slice(start, start + 8);
  assert.deepEqual(replayed.map((m) => [m.type, m.action, m.x ?? m.keycode]),
    [['touch', 0, 108], ['touch', 1, 108], ['key', 0, 4], ['key', 1, 4],
      ['touch', 0, 108], ['touch', 1, 108], ['key', 0, 4], ['key', 1, 4]]);
  assert.equal((await call('velmora_macro_delete', { name: 'm1' })).text, "Deleted macro 'm1'");
  assert.equal((await call('velmora_macro_list')).text, 'No macros recorded');

  assert.deepEqual(await call('velmora_disconnect_device'), { text: `Disconnected from ${SERIAL}`, isError: false });
  assert.deepEqual(await call('velmora_tap', { x: 0.5, y: 0.5 }), { text: 'No device connected', isError: true });
  for (let i = 0; i < 500 && serverAlive(phone); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(!serverAlive(phone), 'the agent\'s scrcpy server ended with the disconnect');
});

// A uiautomator dump whose root covers a screen of `width` x `height` phone pixels and
// holds one button with the given bounds.
function dumpOf(width, height, bounds) {
  return "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>" +
    `<hierarchy rotation="${width > height ? 1 : 0}"><node index="0" text="" resource-id="" ` +
    'class="android.widget.FrameLayout" package="com.example" content-desc="" clickable="false" enabled="true" ' +
    `bounds="[0,0][${width},${height}]"><node index="0" text="Send" resource-id="com.example:id/send" ` +
    'class="android.widget.Button" package="com.example" content-desc="" clickable="true" enabled="true" ' +
    `bounds="${bounds}" /></node></hierarchy>`;
}

function setPhone(streamSize, dump) {
  fs.writeFileSync(path.join(phone.state, 'scenario.json'), JSON.stringify({ scrcpy: { size: streamSize } }));
  fs.writeFileSync(path.join(phone.state, 'uiautomator', `${SERIAL}.xml`), dump);
}

// scrcpy streams the screen scaled down (max_size), while the dump is in the phone's
// own pixels: a position from the tree must still land on the element's centre.
test('a position from the UI tree lands on the element at every stream scale', { timeout: 120000 }, async () => {
  const cases = [
    { name: 'portrait at half size', stream: [360, 720], screen: [720, 1440], bounds: '[40,220][680,280]',
      centre: [360, 250], fraction: [0.5, 0.174] },
    { name: 'landscape at half size', stream: [720, 360], screen: [1440, 720], bounds: '[1000,300][1400,420]',
      centre: [1200, 360], fraction: [0.833, 0.5] },
  ];
  try {
    for (const c of cases) {
      setPhone(c.stream, dumpOf(...c.screen, c.bounds));
      assert.deepEqual(await call('velmora_connect_device', { serial: SERIAL }),
        { text: `Connected to ${SERIAL} (${c.stream[0]}x${c.stream[1]})`, isError: false }, c.name);
      const tree = await call('velmora_get_ui_tree');
      assert.ok(tree.text.startsWith(`Screen: ${c.screen[0]}x${c.screen[1]}\n`), `${c.name}: ${tree.text}`);
      const [hit] = JSON.parse((await call('velmora_find_on_screen', { text: 'send' })).text);
      assert.deepEqual([hit.center_x, hit.center_y], c.fraction, c.name);

      const start = controlLog(phone).length;
      assert.equal((await call('velmora_tap', { x: hit.center_x, y: hit.center_y })).isError, false);
      const [down, up] = (await controlMessages(phone, start + 2)).slice(start);
      assert.deepEqual([down.action, up.action, down.width, down.height], [0, 1, ...c.stream], c.name);
      // The server scales the stream's pixels back to the screen's.
      const scale = c.screen[0] / c.stream[0];
      for (const [axis, value] of [[0, down.x], [1, down.y]]) {
        assert.ok(Math.abs(value * scale - c.centre[axis]) <= scale,
          `${c.name}: axis ${axis} at ${value} of the stream, ${value * scale} on the screen, not ${c.centre[axis]}`);
      }
      assert.equal((await call('velmora_disconnect_device')).isError, false);
    }
  } finally {
    setPhone([1080, 2400], UI_XML);
  }
});

// Input that would reach the phone as something else than asked (a touch off the
// screen, a press without a release) is refused before anything is written.
test('bad positions and touch actions are refused and nothing reaches the phone', { timeout: 120000 }, async () => {
  assert.equal((await call('velmora_connect_device', { serial: SERIAL })).isError, false);
  const start = controlLog(phone).length;
  const range = 'x and y must be fractions between 0 and 1 (got ';
  const refusals = [
    ['velmora_tap', { x: 2, y: 0.5 }, `${range}2, 0.5)`],
    ['velmora_tap', { x: 0.5, y: -0.1 }, `${range}0.5, -0.1)`],
    ['velmora_longtap', { x: 2, y: 0.5, duration_ms: 100 }, `${range}2, 0.5)`],
    ['velmora_send_touch', { action: 'press', x: 0.5, y: 0.5 }, 'unknown touch action: press'],
    ['velmora_send_touch', { action: 'down', x: 0.5, y: -0.1 }, `${range}0.5, -0.1)`],
    ['velmora_send_scroll', { x: 2, y: 0.5, dx: 0, dy: 1 }, `${range}2, 0.5)`],
    ['velmora_swipe', { from_x: 0.5, from_y: 0.5, to_x: 0.5, to_y: -0.1, duration_ms: 32 }, `${range}0.5, -0.1)`],
  ];
  for (const [name, args, text] of refusals) {
    assert.deepEqual(await call(name, args), { text, isError: true }, `${name} ${JSON.stringify(args)}`);
  }
  // A value that is no number never reaches a tool: NaN travels as null in JSON.
  for (const [name, args] of [['velmora_tap', { x: '0.5', y: 0.5 }], ['velmora_tap', { x: NaN, y: 0.5 }],
    ['velmora_send_touch', { action: 'down', x: 0.5, y: '1' }],
    ['velmora_send_scroll', { x: 0.5, y: 0.5, dx: '1', dy: 0 }],
    ['velmora_swipe', { from_x: 0.5, from_y: 'top', to_x: 0.5, to_y: 0.5 }]]) {
    await assert.rejects(client.callTool({ name, arguments: args }),
      (e) => e.code === -32602 && e.message.includes('invalid type'), `${name} ${JSON.stringify(args)}`);
  }
  // The phone's first message after all that is the tap that follows them.
  assert.equal((await call('velmora_tap', { x: 0.25, y: 0.5 })).text, 'Tapped at (0.25, 0.50)');
  await controlMessages(phone, start + 2);
  assert.deepEqual(controlLog(phone).slice(start).map((m) => [m.type, m.action, m.x, m.y]),
    [['touch', 0, 270, 1200], ['touch', 1, 270, 1200]]);
  assert.equal((await call('velmora_disconnect_device')).isError, false);
});

test('an agent moves the phone to adb over Wi-Fi and back', { timeout: 60000 }, async () => {
  assert.deepEqual(await call('velmora_wifi_enable', { serial: SERIAL }),
    { text: 'WiFi debugging enabled at 192.168.1.23:5555', isError: false });
  const listed = (await call('velmora_list_devices')).text.split('\n');
  assert.deepEqual(listed.sort(), [`android:${SERIAL} - SM_A525F (device)`,
    'android:192.168.1.23:5555 - SM_A525F (device)'].sort());
  assert.equal((await call('velmora_wifi_disconnect', { address: '192.168.1.23:5555' })).text,
    'Disconnected 192.168.1.23:5555');
  assert.equal((await call('velmora_list_devices')).text, `android:${SERIAL} - SM_A525F (device)`);
  const refused = await call('velmora_wifi_connect', { address: '10.9.9.9' });
  assert.ok(refused.text.startsWith('Error: '), refused.text);
});
