// Plays an AI agent with the official MCP client: connects to the MCP server on
// 127.0.0.1:PORT, lists its tools and prints their names as one JSON line.
// Usage: node agent_tools.mjs PORT
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [port] = process.argv.slice(2);
const client = new Client({ name: "velmora-shell-test-agent", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
const { tools } = await client.listTools();
process.stdout.write(JSON.stringify(tools.map((t) => t.name)) + "\n");
await client.close();
