// Stand-in for the Lectrix keyboard app's WebSocket server, on the ws package.
// The same command line, script and event log as ../app.py:
//   node app.mjs --log FILE [--script JSON]
// prints "READY 127.0.0.1:<port>" and serves "/ws" only. ws itself refuses
// unmasked client frames and malformed frames.
import fs from 'node:fs';
import http from 'node:http';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const logPath = option('--log');
const script = JSON.parse(option('--script', '{}'));
const event = (fields) => fs.appendFileSync(logPath, JSON.stringify(fields) + '\n');

// Python's json.dumps(..., separators=(",", ":"), ensure_ascii=False) of a parsed
// value; JSON.stringify writes the same for strings, numbers and objects.
const canonical = (raw) => {
  try {
    return JSON.stringify(JSON.parse(raw));
  } catch {
    return null;
  }
};

const reply = async (ws, kind) => {
  if (kind === 'context') ws.send(JSON.stringify({ t: 'context', before: script.before ?? '' }));
  else if (kind === 'deny') ws.send(JSON.stringify({ t: 'deny' }));
  else if (kind === 'other') ws.send(JSON.stringify({ t: 'status', ok: true }));
  else if (kind === 'close') ws.close();
  else if (kind === 'ping_then_context') {
    await new Promise((resolve) => {
      ws.once('pong', resolve);
      ws.ping(Buffer.from('are you there'));
    });
    event({ event: 'pong' });
    await reply(ws, 'context');
  }
};

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end('not here\n');
});
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  if (req.url !== '/ws') {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});
wss.on('connection', (ws, req) => {
  event({ event: 'open', path: req.url });
  ws.on('message', async (data, isBinary) => {
    const text = isBinary ? data.toString('latin1') : data.toString('utf8');
    event({ event: 'message', raw: text, canonical: canonical(text) });
    let kind = null;
    try {
      kind = JSON.parse(text).t;
    } catch {}
    if (kind === 'hello') await reply(ws, script.on_hello ?? 'context');
    else if (kind === 'input') await reply(ws, script.on_input ?? 'none');
  });
  ws.on('close', (code) => event({ event: 'closed', code }));
  ws.on('error', (e) => event({ event: 'error', error: String(e.message) }));
  reply(ws, script.on_open ?? 'silent');
});
server.listen(0, '127.0.0.1', () => {
  console.log(`READY 127.0.0.1:${server.address().port}`);
});
const parent = process.ppid;
setInterval(() => {
  try {
    process.kill(parent, 0);
  } catch {
    process.exit(0);
  }
}, 500).unref();
process.on('SIGTERM', () => process.exit(0));
