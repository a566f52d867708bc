// The agent's round trip through the official MCP client: `velmora_tap` on our
// server beside `echo` on the SDK's reference server (server-everything), one call to
// each in turn, so both meet the same machine load. Prints one JSON line:
//   {"tap_ms": [...], "echo_ms": [...]}
//
//   node tap_vs_echo.mjs OUR_PORT CALLS
//
// Our server must already listen on 127.0.0.1:OUR_PORT with an Android phone in its
// console; the reference server is started here on a free loopback port and stopped
// at the end. Every wait is bounded.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [ourPort, callsText] = process.argv.slice(2);
const calls = Number(callsText ?? 200);
if (!ourPort || !(calls > 0)) {
  process.stderr.write('usage: node tap_vs_echo.mjs OUR_PORT CALLS\n');
  process.exit(2);
}
const WARM_UP = 20;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The reference server, ready once it says it listens.
async function startPeer() {
  const port = await freePort();
  const entry = createRequire(import.meta.url).resolve('@modelcontextprotocol/server-everything/dist/index.js');
  const child = spawn(process.execPath, ['--import', path.join(here, 'loopback.mjs'), entry, 'streamableHttp'], {
    env: { ...process.env, PORT: String(port) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const ready = new Promise((resolve, reject) => {
    let said = '';
    child.stderr.on('data', (chunk) => {
      said += chunk;
      if (said.includes('listening on port')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`reference server ended (${code}): ${said.trim()}`)));
    child.once('error', reject);
  });
  await within(30000, ready, 'reference server start');
  return { child, port };
}

async function connect(port) {
  const client = new Client({ name: 'velmora-bench', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
  await within(30000, client.connect(transport), `connect to port ${port}`);
  return client;
}

async function timed(client, name, args) {
  const start = process.hrtime.bigint();
  const result = await within(30000, client.callTool({ name, arguments: args }), name);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (result.isError) throw new Error(`${name} failed: ${JSON.stringify(result.content)}`);
  return ms;
}

const peer = await startPeer();
let failed = false;
try {
  const ours = await connect(Number(ourPort));
  const reference = await connect(peer.port);
  const tap = () => timed(ours, 'velmora_tap', { x: 0.5, y: 0.5 });
  const echo = () => timed(reference, 'echo', { message: 'hello' });
  for (let i = 0; i < WARM_UP; ++i) {
    await tap();
    await echo();
  }
  const tapMs = [];
  const echoMs = [];
  for (let i = 0; i < calls; ++i) {
    // Alternate the order, so neither side always runs right after the other.
    if (i % 2 === 0) {
      tapMs.push(await tap());
      echoMs.push(await echo());
    } else {
      echoMs.push(await echo());
      tapMs.push(await tap());
    }
  }
  process.stdout.write(JSON.stringify({ tap_ms: tapMs, echo_ms: echoMs }) + '\n');
  await Promise.allSettled([ours.close(), reference.close()]);
} catch (e) {
  process.stderr.write(`${e.stack ?? e}\n`);
  failed = true;
} finally {
  peer.child.kill();
}
process.exit(failed ? 1 : 0);
