// Plays an AI agent with the official MCP client that records a two-tap macro through
// the console's session and replays it many times. The replay is meant to be cut
// short by the server's stop; the script prints "playing" once it has asked for it
// and exits when the server ends the call.
// Usage: node agent_macro.mjs PORT WAIT_MS
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [port, waitMs] = process.argv.slice(2);
const client = new Client({ name: "velmora-shell-test-agent", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
await client.connect(transport);
await new Promise((r) => setTimeout(r, Number(waitMs)));
const call = (name, args) => client.callTool({ name, arguments: args });
await call("velmora_macro_record", { name: "pace" });
await call("velmora_tap", { x: 0.25, y: 0.25 });
await new Promise((r) => setTimeout(r, 100));
await call("velmora_tap", { x: 0.75, y: 0.75 });
await call("velmora_macro_stop", {});
process.stdout.write("playing\n");
// A client that never learns of the end still leaves after a bounded time.
const giveUp = new Promise((r) => setTimeout(() => r("no answer"), 20000));
try {
  const result = await Promise.race([call("velmora_macro_play", { name: "pace", repeat: 100000 }), giveUp]);
  process.stdout.write(JSON.stringify(result) + "\n");
} catch (e) {
  process.stdout.write(`ended: ${e.message}\n`);
}
process.exit(0);
