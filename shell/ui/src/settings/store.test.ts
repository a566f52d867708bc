import { describe, expect, it } from "vitest";
import {
  defaultStreamSettings,
  mcpEnabled,
  mcpPort,
  MemoryStore,
  readActivePreset,
  readLocationPick,
  readPinnedActions,
  readStreamSettings,
  readThemePreference,
  readUnicodeMethod,
  writeNickname,
  readNickname,
  writeStreamSettings,
} from "./store";

describe("stream settings", () => {
  it("default to the balanced preset", () => {
    const s = readStreamSettings(new MemoryStore());
    expect(s).toMatchObject({ max_size: 1024, max_fps: 60, video_bit_rate: 8_000_000, video_codec: "h264", adaptive: false });
  });

  it("lay stored fields over the balanced preset and keep extra fields", () => {
    const store = new MemoryStore({ stream_settings: JSON.stringify({ max_fps: 30, extra: "kept" }) });
    const s = readStreamSettings(store);
    expect(s.max_fps).toBe(30);
    expect(s.max_size).toBe(1024);
    expect(s.video_bit_rate).toBe(8_000_000);
    expect(s.extra).toBe("kept");
  });

  it.each(["not json", "[1,2]", "null", "42", '"text"'])("fall back to the preset for %s", (text) => {
    expect(readStreamSettings(new MemoryStore({ stream_settings: text }))).toEqual(defaultStreamSettings());
  });

  it("are stored without the copilot's API keys", () => {
    const store = new MemoryStore();
    const copilot = { enabled: true, judge: { model: "j", api_key: "secret-1" }, reply: { model: "r", api_key: "secret-2" } };
    writeStreamSettings(store, { ...defaultStreamSettings(), copilot });
    const text = store.getItem("stream_settings")!;
    expect(text).not.toContain("secret");
    expect(JSON.parse(text).copilot).toEqual({ enabled: true, judge: { model: "j" }, reply: { model: "r" } });
    // The caller's copy keeps its keys.
    expect(copilot.judge.api_key).toBe("secret-1");
  });
});

describe("stored keys", () => {
  it("read a missing or empty preset as balanced", () => {
    expect(readActivePreset(new MemoryStore())).toBe("balanced");
    expect(readActivePreset(new MemoryStore({ active_preset: "" }))).toBe("balanced");
    expect(readActivePreset(new MemoryStore({ active_preset: "quality" }))).toBe("quality");
  });

  it("read pins as a JSON array, anything else as none", () => {
    expect(readPinnedActions(new MemoryStore({ pinned_actions: '["mute","record"]' }))).toEqual(["mute", "record"]);
    expect(readPinnedActions(new MemoryStore({ pinned_actions: "{oops" }))).toEqual([]);
    expect(readPinnedActions(new MemoryStore())).toEqual([]);
  });

  it("read any unknown theme as auto", () => {
    expect(readThemePreference(new MemoryStore({ theme: "dark" }))).toBe("dark");
    expect(readThemePreference(new MemoryStore({ theme: "light" }))).toBe("light");
    expect(readThemePreference(new MemoryStore({ theme: "Dark" }))).toBe("auto");
    expect(readThemePreference(new MemoryStore())).toBe("auto");
  });

  it("read every text-input method but lectrix as clipboard", () => {
    expect(readUnicodeMethod(new MemoryStore({ ios_unicode_method: "lectrix" }))).toBe("lectrix");
    expect(readUnicodeMethod(new MemoryStore({ ios_unicode_method: "paste" }))).toBe("clipboard");
    expect(readUnicodeMethod(new MemoryStore())).toBe("clipboard");
  });

  it.each([
    [undefined, true],
    ["false", false],
    ["FALSE", true],
    ["False", true],
    ["true", true],
    ["0", true],
  ])("start the MCP server for mcp_enabled %s: %s", (v, on) => {
    const store = new MemoryStore(v === undefined ? {} : { mcp_enabled: v });
    expect(mcpEnabled(store)).toBe(on);
  });

  it("read the MCP port as decimal text, 7070 when absent", () => {
    expect(mcpPort(new MemoryStore())).toBe(7070);
    expect(mcpPort(new MemoryStore({ mcp_port: "8123" }))).toBe(8123);
    expect(mcpPort(new MemoryStore({ mcp_port: "80a" }))).toBeNull();
    expect(mcpPort(new MemoryStore({ mcp_port: "" }))).toBeNull();
  });

  it("trim nicknames and remove empty ones", () => {
    const store = new MemoryStore();
    writeNickname(store, "ABC", "  Desk phone ");
    expect(store.getItem("device_nickname_ABC")).toBe("Desk phone");
    expect(readNickname(store, "ABC")).toBe("Desk phone");
    writeNickname(store, "ABC", "   ");
    expect(store.getItem("device_nickname_ABC")).toBeNull();
  });

  it("read the map position with its default for bad values", () => {
    expect(readLocationPick(new MemoryStore())).toEqual({ lat: 39.90733, lon: 116.39117 });
    expect(readLocationPick(new MemoryStore({ location_pick: "nope" }))).toEqual({ lat: 39.90733, lon: 116.39117 });
    expect(readLocationPick(new MemoryStore({ location_pick: '{"lat":1.5,"lon":2}' }))).toEqual({ lat: 1.5, lon: 2 });
  });
});
