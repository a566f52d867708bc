// Plays an AI agent with the official MCP client: connects to the shell's MCP
// server, waits for the follow-the-console loop to adopt the console's session, taps
// and prints the tool's answer as one JSON line.
// Usage: node agent_tap.mjs PORT WAIT_MS X Y
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [port, waitMs, x, y] = process.argv.slice(2);
const client = new Client({ name: "velmora-shell-test-agent", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
await client.connect(transport);
await new Promise((r) => setTimeout(r, Number(waitMs)));
const result = await client.callTool({ name: "velmora_tap", arguments: { x: Number(x), y: Number(y) } });
process.stdout.write(JSON.stringify(result) + "\n");
await client.close();
