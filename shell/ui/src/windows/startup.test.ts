import { describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { MemoryStore } from "../settings/store";
import { startMainConsole } from "./MainConsole";

describe("main console start-up", () => {
  it("sets the text-input method, then starts the MCP server on the stored port", async () => {
    const sh = new FakeShell("main", { set_unicode_text_default: () => null, start_mcp_server: () => null });
    await startMainConsole(sh, new MemoryStore({ ios_unicode_method: "lectrix", mcp_port: "7171" }));
    expect(sh.calls).toEqual([
      { cmd: "set_unicode_text_default", args: { method: "lectrix" } },
      { cmd: "start_mcp_server", args: { port: 7171 } },
    ]);
  });

  it("ignores failures and starts on 7070 by default", async () => {
    const sh = new FakeShell("main", {
      set_unicode_text_default: () => {
        throw new Error("nope");
      },
    });
    await startMainConsole(sh, new MemoryStore());
    expect(sh.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["set_unicode_text_default", { method: "clipboard" }],
      ["start_mcp_server", { port: 7070 }],
    ]);
  });

  it("tells a server that did not start, and only that", async () => {
    const told: string[] = [];
    const sh = new FakeShell("main", {
      set_unicode_text_default: () => {
        throw new Error("nope");
      },
      start_mcp_server: () => {
        throw "the MCP server cannot listen on 127.0.0.1:7070: Address already in use";
      },
    });
    await startMainConsole(sh, new MemoryStore(), undefined, (e) => told.push(e));
    expect(told).toEqual(["the MCP server cannot listen on 127.0.0.1:7070: Address already in use"]);

    const fine = new FakeShell("main", { set_unicode_text_default: () => null, start_mcp_server: () => null });
    await startMainConsole(fine, new MemoryStore(), undefined, (e) => told.push(e));
    expect(told.length).toBe(1);
  });

  it("keeps the server off only for exactly false, and without a usable port", async () => {
    for (const [store, starts] of [
      [{ mcp_enabled: "false" }, false],
      [{ mcp_enabled: "FALSE" }, true],
      [{ mcp_port: "seventy" }, false],
    ] as const) {
      const sh = new FakeShell("main", { set_unicode_text_default: () => null, start_mcp_server: () => null });
      await startMainConsole(sh, new MemoryStore({ ...store }));
      expect(sh.calls.some((c) => c.cmd === "start_mcp_server")).toBe(starts);
    }
  });

  it("ends with the silent update check", async () => {
    const order: string[] = [];
    const sh = new FakeShell("main", {
      set_unicode_text_default: () => void order.push("method"),
      start_mcp_server: () => void order.push("mcp"),
    });
    await startMainConsole(sh, new MemoryStore(), {
      checkForUpdates: async (silent) => void order.push(`check silent=${silent}`),
    });
    expect(order).toEqual(["method", "mcp", "check silent=true"]);
  });
});
