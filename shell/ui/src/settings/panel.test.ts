import { describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { MemoryStore } from "./store";
import { logPathShown, SettingsPanel, tunnelDisabled } from "./panel";
import type { InputMode } from "../devices/devices";

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function panelWith(commands: Record<string, (a: Record<string, unknown>) => unknown>, store = new MemoryStore(), inputOk = true) {
  const sh = new FakeShell("settings", commands);
  const toasts: [string, string | undefined][] = [];
  const asked: InputMode[] = [];
  const panel = new SettingsPanel({
    shell: sh,
    store,
    toast: (m, type) => toasts.push([m, type]),
    t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k),
    setIosInputMode: async (mode) => (asked.push(mode), inputOk),
  });
  return { sh, store, panel, toasts, asked };
}

describe("settings panel", () => {
  it("keeps the switches without a value until their commands answer", async () => {
    const autostart = deferred<boolean>();
    const logging = deferred<boolean>();
    const path = deferred<string>();
    const w = panelWith({
      autostart_enabled: () => autostart.promise,
      file_logging_enabled: () => logging.promise,
      file_log_path: () => path.promise,
      default_save_dir: () => "/home/u/Documents",
    });
    const loaded = w.panel.load();
    expect(w.panel.current.autostart).toBeNull();
    expect(w.panel.current.fileLogging).toBeNull();
    autostart.resolve(true);
    logging.resolve(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(w.panel.current.autostart).toBe(true);
    // Logging is on, but the path has not answered: no line yet.
    expect(logPathShown(w.panel.current)).toBe(false);
    path.resolve("/home/u/Library/Application Support/velmora.log");
    await loaded;
    expect(logPathShown(w.panel.current)).toBe(true);
    expect(logPathShown({ fileLogging: false, logPath: "/x" })).toBe(false);
  });

  it("shows what the switch commands return and keeps the state on failure", async () => {
    const w = panelWith({
      autostart_enabled: () => false,
      file_logging_enabled: () => false,
      file_log_path: () => "/l",
      default_save_dir: () => "/d",
      set_autostart: () => {
        throw new Error("cannot write the autostart entry");
      },
      set_file_logging: (a) => a.enabled,
    });
    await w.panel.load();
    await w.panel.setAutostart(true);
    expect(w.panel.current.autostart).toBe(false);
    expect(w.toasts).toEqual([["cannot write the autostart entry", undefined]]);
    await w.panel.setFileLogging(true);
    expect(w.panel.current.fileLogging).toBe(true);
    expect(w.sh.calls.at(-1)).toEqual({ cmd: "set_file_logging", args: { enabled: true } });
  });

  it("stores the picked folder, resets it, and names the default folder", async () => {
    const w = panelWith({ default_save_dir: () => "/home/u/Documents", "window:pick_folder": () => "/media/shots" });
    expect(w.panel.defaultSaveLine()).toBe('settings.defaultSave {"path":"settings.documentsDir"}');
    await w.panel.load();
    expect(w.panel.defaultSaveLine()).toBe('settings.defaultSave {"path":"/home/u/Documents"}');
    await w.panel.browse();
    expect(w.store.getItem("save_path")).toBe("/media/shots");
    expect(w.panel.current.savePath).toBe("/media/shots");
    w.panel.resetSavePath();
    expect(w.store.getItem("save_path")).toBeNull();
    expect(w.panel.current.savePath).toBeNull();

    const headless = panelWith({ "window:pick_folder": () => Promise.reject(new Error("no display for a folder picker")) });
    await headless.panel.browse();
    expect(headless.toasts).toEqual([["no display for a folder picker", undefined]]);
  });

  it("disables the tunnel for a known version below 27 or not a number", () => {
    const table: [string | undefined, boolean][] = [
      [undefined, false],
      ["", false],
      ["18.2", true],
      ["26.9", true],
      ["beta", true],
      ["27.0", false],
      ["28", false],
    ];
    for (const [version, off] of table) expect(tunnelDisabled(version), String(version)).toBe(off);
  });

  it("follows the version table for the selectors", () => {
    const store = new MemoryStore({ ios_screen_mode: "tunnel", ios_input_mode: "tunnel" });
    const w = panelWith({}, store);
    // Unknown version: the stored modes.
    expect([w.panel.current.screenMode, w.panel.current.inputMode]).toEqual(["tunnel", "tunnel"]);
    w.panel.versionChanged("18.0");
    expect([w.panel.current.screenMode, w.panel.current.inputMode]).toEqual(["airplay", "bridge"]);
    w.panel.versionChanged("27.1");
    expect([w.panel.current.screenMode, w.panel.current.inputMode]).toEqual(["tunnel", "tunnel"]);
    w.panel.versionChanged(undefined);
    expect([w.panel.current.screenMode, w.panel.current.inputMode]).toEqual(["tunnel", "tunnel"]);
  });

  it("sends a different input source only, and shows it once the main window agrees", async () => {
    const w = panelWith({});
    await w.panel.setInputMode("bridge");
    expect(w.asked).toEqual([]);
    await w.panel.setInputMode("tunnel");
    expect(w.asked).toEqual(["tunnel"]);
    expect(w.panel.current.inputMode).toBe("tunnel");

    const refused = panelWith({}, new MemoryStore(), false);
    await refused.panel.setInputMode("tunnel");
    expect(refused.panel.current.inputMode).toBe("bridge");
  });

  it("stores the screen source, with a reconnect hint while an iPhone is connected", () => {
    const w = panelWith({});
    w.panel.setScreenMode("tunnel", false);
    expect(w.store.getItem("ios_screen_mode")).toBe("tunnel");
    expect(w.toasts).toEqual([]);
    w.panel.setScreenMode("airplay", true);
    expect(w.toasts).toEqual([["toasts.iosReconnectRequired", "info"]]);
  });

  it("stores and sends the non-ASCII method; a failure is a toast", async () => {
    const w = panelWith({ set_unicode_text_default: () => null });
    await w.panel.setUnicodeMethod("clipboard");
    expect(w.sh.calls).toEqual([]);
    await w.panel.setUnicodeMethod("lectrix");
    expect(w.store.getItem("ios_unicode_method")).toBe("lectrix");
    expect(w.sh.calls).toEqual([{ cmd: "set_unicode_text_default", args: { method: "lectrix" } }]);
    const failing = panelWith({});
    await failing.panel.setUnicodeMethod("lectrix");
    expect(failing.toasts).toEqual([["Command set_unicode_text_default not found", undefined]]);
  });
});
