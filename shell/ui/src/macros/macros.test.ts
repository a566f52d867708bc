import { describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { MemoryStore } from "../settings/store";
import { createI18n } from "../i18n";
import {
  availableCommands,
  COMMANDS,
  keyCaps,
  modGlyph,
  pinsFor,
  sectionsOf,
  sessionKind,
  shortcutFor,
  type KeyPress,
} from "./commands";
import { exportFileName, freeMacroName, importedName, MacrosController, shortPath, type Macro } from "./macros";

const i18n = createI18n("en");
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("commands", () => {
  const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({ key, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
  const all = availableCommands("android");

  it("holds the table of the palette, the update check aside until it can run", () => {
    expect(COMMANDS).toHaveLength(23);
    expect(all.map((c) => c.id)).not.toContain("check-updates");
    expect(availableCommands("none", true)).toHaveLength(23);
    expect(sectionsOf(all).map((s) => s.section)).toEqual(["audio", "actions", "device", "macros"]);
  });

  it.each([
    [press("=", { ctrlKey: true }), "vol-up"],
    [press("-", { ctrlKey: true }), "vol-down"],
    [press("R", { ctrlKey: true, shiftKey: true }), "record"],
    [press("r", { ctrlKey: true }), "recents"],
    [press("M", { ctrlKey: true, shiftKey: true }), "macro-toggle"],
    [press("e", { ctrlKey: true }), "macro-stop"],
    [press(",", { ctrlKey: true }), "settings"],
    [press("r"), null],
    [press("r", { metaKey: true }), null],
    [press("q", { ctrlKey: true }), null],
  ])("%j runs %s", (e, want) => {
    expect(shortcutFor(e, false, false, all)?.id ?? null).toBe(want);
  });

  it("acts on the Command key on a Mac, and only Cmd+K while the palette is open", () => {
    expect(shortcutFor(press("r", { metaKey: true }), true, false, all)?.id).toBe("recents");
    expect(shortcutFor(press("r", { ctrlKey: true }), true, false, all)).toBeNull();
    expect(shortcutFor(press("k", { metaKey: true }), true, true, all)?.id).toBe("cmdbar");
    expect(shortcutFor(press("r", { metaKey: true }), true, true, all)).toBeNull();
  });

  it("offers what the session allows", () => {
    const ids = (kind: Parameters<typeof availableCommands>[0]) => availableCommands(kind).map((c) => c.id);
    expect(ids("none")).toEqual(ids("android"));
    const iosInput = ids("ios-input");
    expect(iosInput).toContain("power");
    expect(iosInput).not.toContain("home");
    expect(iosInput).not.toContain("mute");
    expect(iosInput).toContain("vol-up");
    expect(iosInput).toContain("macro-play");
    const viewOnly = availableCommands("ios-view");
    expect(new Set(viewOnly.map((c) => c.section))).toEqual(new Set(["actions"]));
    // A removed command loses its shortcut too.
    expect(shortcutFor(press("h", { ctrlKey: true }), false, false, availableCommands("ios-input"))).toBeNull();
    expect(shortcutFor(press("M", { ctrlKey: true, shiftKey: true }), false, false, viewOnly)).toBeNull();
  });

  it("shows key caps with the platform's modifier", () => {
    expect(modGlyph("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)")).toBe("⌘");
    expect(modGlyph("Mozilla/5.0 (X11; Linux x86_64)")).toBe("Ctrl");
    const byId = (id: string) => COMMANDS.find((c) => c.id === id)!;
    expect(keyCaps(byId("vol-up"), "Ctrl")).toEqual(["Ctrl", "+"]);
    expect(keyCaps(byId("macro-toggle"), "⌘")).toEqual(["⌘", "⇧", "M"]);
    expect(keyCaps(byId("settings"), "Ctrl")).toEqual(["Ctrl", ","]);
  });

  it("pins by session kind, in pin order", () => {
    const pinned = ["rotate", "volume_down", "record", "nonsense", "volume_up"];
    expect(pinsFor("android", pinned)).toEqual(["rotate", "volume_down", "record", "volume_up"]);
    expect(pinsFor("ios-input", pinned)).toEqual(["volume_down", "volume_up"]);
    expect(pinsFor("ios-view", pinned)).toEqual(["record"]);
    expect(sessionKind({ connectedDevice: { platform: "ios" }, viewOnly: true })).toBe("ios-view");
    expect(sessionKind({ connectedDevice: null, viewOnly: false })).toBe("none");
  });
});

describe("macro names", () => {
  it("names files, imports and new recordings", () => {
    expect(exportFileName("my  first macro")).toBe("my_first_macro.macro.json");
    expect(exportFileName("a\tb")).toBe("a_b.macro.json");
    expect(importedName("Login", ["Login", "Other"])).toBe("Login (imported)");
    expect(importedName("New", ["Login"])).toBe("New");
    expect(freeMacroName(["a", "b", "c"])).toBe("Macro 4");
    // "Macro 2" of three was deleted: "Macro 3" is still there.
    expect(freeMacroName(["Macro 1", "Macro 3"])).toBe("Macro 4");
    expect(freeMacroName(["Macro 3", "Macro 4"])).toBe("Macro 5");
    expect(shortPath("/short/path")).toBe("/short/path");
    const long = "/home/someone/a/rather/long/folder/of/macros/here";
    expect(shortPath(long)).toBe(long.slice(0, 16) + "…" + long.slice(-23));
    expect(shortPath(long)).toHaveLength(40);
  });
});

function setup(files: Record<string, Macro> = {}) {
  const store = new MemoryStore();
  const toasts: { m: string; type?: string }[] = [];
  const downloads: { name: string; blob: Blob }[] = [];
  let now = 1_000_000;
  let screens = 0;
  const sh = new FakeShell("main", {
    get_default_macros_dir: () => "/data/macros",
    list_macro_files: () => Object.values(files).map((m) => ({ name: m.name, event_count: m.events.length })),
    save_macro_file: (a) => {
      const m = a.macroData as Macro;
      files[m.name] = m;
      return null;
    },
    load_macro_file: (a) => {
      const m = files[a.name as string];
      if (!m) throw new Error("Failed to read macro: gone");
      return m;
    },
    delete_macro_file: (a) => {
      delete files[a.name as string];
      return null;
    },
    rename_macro_file: () => null,
    wake_screen: () => null,
    play_macro: () => null,
    stop_macro: () => null,
  });
  const ctl = new MacrosController({
    shell: sh,
    store,
    toast: (m, type) => toasts.push({ m, type }),
    t: (k, v) => i18n.t(k, v),
    mod: "Ctrl",
    now: () => now,
    download: (blob, name) => downloads.push({ blob, name }),
    showScreen: () => screens++,
  });
  return { sh, store, ctl, toasts, downloads, files, tick: (ms: number) => (now += ms), screens: () => screens };
}

const macro = (name: string, n = 1): Macro => ({ name, events: Array.from({ length: n }, (_, i) => ({ timestamp_ms: i, event: { type: "text", text: "x" } })) });

describe("macros", () => {
  it("takes a typed folder where there is no picker, and ignores a blank one", async () => {
    const t = setup();
    await t.ctl.typeFolder("   ");
    expect(t.store.getItem("macros_dir")).toBeNull();
    await t.ctl.typeFolder("  /typed/macros ");
    expect(t.store.getItem("macros_dir")).toBe("/typed/macros");
    expect(t.sh.calls.at(-1)).toEqual({ cmd: "list_macro_files", args: { dir: "/typed/macros" } });
    expect(t.toasts.at(-1)).toEqual({ m: "Macros folder changed", type: "info" });
  });

  it("takes the default folder once and stores it", async () => {
    const t = setup();
    await t.ctl.start();
    expect(t.store.getItem("macros_dir")).toBe("/data/macros");
    expect(t.ctl.state.macrosDir).toBe("/data/macros");
    const again = setup();
    again.store.setItem("macros_dir", "/mine");
    await again.ctl.start();
    expect(again.sh.calls.map((c) => c.cmd)).toEqual(["list_macro_files"]);
    expect(again.sh.calls[0].args).toEqual({ dir: "/mine" });
  });

  it("records input with its time and saves it under the first free name", async () => {
    const t = setup({ a: macro("a"), b: macro("b"), "Macro 3": macro("Macro 3") });
    await t.ctl.start();
    t.ctl.recordEvent({ type: "text", text: "ignored" });
    t.ctl.startRecording();
    t.tick(120);
    t.ctl.recordEvent({ type: "touch", action: "down", x: 0.5, y: 0.5 });
    t.tick(30);
    t.ctl.recordEvent({ type: "key", keycode: 66, action: "down" });
    await t.ctl.stopRecording();
    const saved = t.files["Macro 4"];
    expect(saved.events).toEqual([
      { timestamp_ms: 120, event: { type: "touch", action: "down", x: 0.5, y: 0.5 } },
      { timestamp_ms: 150, event: { type: "key", keycode: 66, action: "down" } },
    ]);
    expect(t.toasts.map((x) => x.m)).toEqual(["Macro recording started", "Macro 'Macro 4' saved (2 events)"]);
    expect(t.screens()).toBe(1);
    expect(t.ctl.state.macros.map((m) => m.name)).toContain("Macro 4");
  });

  it("loops until stopped, the running pass ending first", async () => {
    const t = setup({ m: macro("m") });
    let passes = 0;
    let release: (() => void) | null = null;
    t.sh.on("play_macro", () => {
      passes++;
      if (passes < 3) return null;
      return new Promise((r) => (release = () => r(null)));
    });
    const loop = t.ctl.startLoop("m");
    expect(t.ctl.state.loopingMacro).toBe("m");
    await t.ctl.startLoop("m"); // a loop already runs: nothing
    while (passes < 3) await settle();
    t.ctl.stopLoop();
    expect(t.ctl.state.loopingMacro).toBeNull();
    release!();
    await loop;
    expect(passes).toBe(3);
    expect(t.sh.calls.filter((c) => c.cmd === "stop_macro")).toHaveLength(1);
    expect(t.toasts.map((x) => x.m)).toEqual(["Looping macro 'm' (press Ctrl+E to stop)", "Macro loop stopped"]);
    // A new loop takes a new token: the old one's end does not clear it.
    t.sh.on("play_macro", () => new Promise(() => {}));
    void t.ctl.startLoop("m");
    await settle();
    expect(t.ctl.state.loopingMacro).toBe("m");
    t.ctl.stopLoop();
    t.ctl.stopLoop();
    expect(t.toasts.filter((x) => x.m === "Macro loop stopped")).toHaveLength(2);
  });

  it("plays once and reports a failure", async () => {
    const t = setup({ m: macro("m", 2) });
    await t.ctl.playMacro("m");
    expect(t.sh.calls.map((c) => c.cmd)).toEqual(["get_default_macros_dir", "list_macro_files", "wake_screen", "load_macro_file", "play_macro"]);
    expect(t.sh.calls[4].args).toEqual({ events: t.files.m.events });
    t.sh.on("play_macro", () => {
      throw new Error("Input control is not supported for this iOS session (no HID bridge detected)");
    });
    await t.ctl.playMacro("m");
    expect(t.toasts.map((x) => x.m)).toEqual([
      "Played macro 'm'",
      "Macro playback failed: Input control is not supported for this iOS session (no HID bridge detected)",
    ]);
    expect(t.ctl.state.playingMacro).toBeNull();
  });

  it("exports one and all, and imports with a mark on listed names", async () => {
    const t = setup({ "my  first macro": macro("my  first macro"), b: macro("b", 2) });
    await t.ctl.start();
    await t.ctl.exportMacro("my  first macro");
    await t.ctl.exportAllMacros();
    expect(t.downloads.map((d) => d.name)).toEqual(["my_first_macro.macro.json", "macros-1000000.json"]);
    expect(JSON.parse(await t.downloads[1].blob.text())).toEqual([t.files["my  first macro"], t.files.b]);
    expect(await t.downloads[0].blob.text()).toBe(JSON.stringify(t.files["my  first macro"], null, 2));

    await t.ctl.importMacros(JSON.stringify([macro("b", 3), { name: "", events: [] }, { name: "c" }, macro("new", 1)]));
    expect(t.files["b (imported)"].events).toHaveLength(3);
    expect(t.files.new).toBeDefined();
    expect(t.toasts.at(-1)!.m).toBe("Imported 2 macro(s)");
    const saves = () => t.sh.calls.filter((c) => c.cmd === "save_macro_file").length;
    const before = saves();
    await t.ctl.importMacros("not json");
    await t.ctl.importMacros(JSON.stringify({ name: "x" }));
    expect(saves()).toBe(before);
    expect(t.toasts.slice(-2).map((x) => x.m)).toEqual(["Failed to parse macro file", "No valid macros found in file"]);
  });

  it("renames only to a new name, deletes, and lists nothing from a folder it cannot read", async () => {
    const t = setup({ m: macro("m") });
    await t.ctl.start();
    await t.ctl.renameMacro("m", "  ");
    await t.ctl.renameMacro("m", " m ");
    expect(t.sh.calls.filter((c) => c.cmd === "rename_macro_file")).toHaveLength(0);
    await t.ctl.renameMacro("m", " n ");
    expect(t.sh.calls.find((c) => c.cmd === "rename_macro_file")!.args).toEqual({ dir: "/data/macros", oldName: "m", newName: "n" });
    await t.ctl.deleteMacro("m");
    expect(t.toasts.at(-1)!.m).toBe("Deleted macro 'm'");
    t.sh.on("list_macro_files", () => {
      throw new Error("Permission denied (os error 13)");
    });
    await t.ctl.refreshMacros();
    expect(t.ctl.state.macros).toEqual([]);
  });
});
