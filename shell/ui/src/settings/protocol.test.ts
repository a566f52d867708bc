import { afterEach, describe, expect, it, vi } from "vitest";
import { EventBus, FakeShell } from "../testing/fakeShell";
import { MainSettings, SettingsWindowState, type SettingsState } from "./protocol";
import { MemoryStore } from "./store";

afterEach(() => vi.useRealTimers());

function windows(hooks = {}) {
  const bus = new EventBus();
  const store = new MemoryStore({ pinned_actions: '["mute"]' });
  const mainShell = new FakeShell("main", {}, bus);
  const settingsShell = new FakeShell("settings", {}, bus);
  const main = new MainSettings(mainShell, store, hooks, "dark");
  const settings = new SettingsWindowState(settingsShell, store, () => "light", 30_000);
  return { bus, store, mainShell, settingsShell, main, settings };
}

describe("the window protocol", () => {
  it("the main window drops stored pins and answers the ready settings window", () => {
    const w = windows();
    w.main.start();
    expect(w.store.getItem("pinned_actions")).toBeNull();
    w.settings.start();
    expect(w.settingsShell.emitted[0].event).toBe("settings-window-ready");
    expect(w.settings.current.theme).toBe("dark");
    expect(w.settings.current.activePreset).toBe("balanced");
  });

  it("an edit in the settings window is stored by the main window and comes back", () => {
    const changed: unknown[] = [];
    const w = windows({ streamChanged: (s: unknown) => changed.push(s) });
    w.main.start();
    w.settings.start();
    w.settings.updateSetting("max_size", 720);
    expect(JSON.parse(w.store.getItem("stream_settings")!).max_size).toBe(720);
    expect(w.store.getItem("active_preset")).toBe("");
    expect(w.main.current.settings.max_size).toBe(720);
    expect(w.settings.current.activePreset).toBe("");
    expect(changed).toHaveLength(1);
    const states = w.mainShell.emitted.filter((e) => e.event === "settings-state");
    expect((states.at(-1)!.payload as SettingsState).settings.max_size).toBe(720);
  });

  it("audio changes reconnect nothing", () => {
    const changed: unknown[] = [];
    const w = windows({ streamChanged: (s: unknown) => changed.push(s) });
    w.main.start();
    w.settings.start();
    w.settings.updateSetting("audio", false);
    expect(w.main.current.settings.audio).toBe(false);
    expect(w.store.getItem("active_preset")).toBeNull();
    expect(changed).toHaveLength(0);
  });

  it("a preset is applied and stored with its name", () => {
    const w = windows();
    w.main.start();
    w.settings.start();
    w.settings.applyPreset("quality");
    expect(w.store.getItem("active_preset")).toBe("quality");
    expect(w.main.current.settings.video_bit_rate).toBe(24_000_000);
    expect(w.settings.current.activePreset).toBe("quality");
  });

  it("pins are stored by the settings window and taken by the main window", () => {
    const w = windows();
    w.main.start();
    w.settings.start();
    w.settings.togglePin("record");
    w.settings.togglePin("power");
    w.settings.togglePin("record");
    expect(w.store.getItem("pinned_actions")).toBe('["power"]');
    expect(w.main.current.pinnedActions).toEqual(["power"]);
  });

  it("language edits are stored and switched by the main window", () => {
    const langs: string[] = [];
    const w = windows({ language: (l: string) => langs.push(l) });
    w.main.start();
    w.settings.start();
    w.settings.setLanguage("zh");
    expect(w.store.getItem("velmora_lang")).toBe("zh");
    expect(langs).toEqual(["zh"]);
  });

  it("an input-mode change settles with the main window's answer", async () => {
    const w = windows({ iosInputMode: async (mode: string) => mode === "tunnel" });
    w.main.start();
    w.settings.start();
    await expect(w.settings.setIosInputMode("tunnel")).resolves.toBe(true);
    await expect(w.settings.setIosInputMode("bridge")).resolves.toBe(false);
    const results = w.mainShell.emitted.filter((e) => e.event === "settings-mutate-result").map((e) => e.payload);
    expect(results).toEqual([
      { id: 1, ok: true },
      { id: 2, ok: false },
    ]);
  });

  it("an input-mode change with no main window counts as done after 30 s", async () => {
    vi.useFakeTimers();
    const w = windows();
    w.settings.start();
    let settled: boolean | undefined;
    void w.settings.setIosInputMode("tunnel").then((ok) => (settled = ok));
    await vi.advanceTimersByTimeAsync(29_999);
    expect(settled).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(true);
  });

  it("the settings window shows its stored copy until a state arrives", () => {
    const w = windows();
    w.store.setItem("stream_settings", JSON.stringify({ max_fps: 45 }));
    w.store.setItem("active_preset", "");
    const alone = new SettingsWindowState(w.settingsShell, w.store, () => "light");
    alone.start();
    expect(alone.current.settings.max_fps).toBe(45);
    expect(alone.current.activePreset).toBe("balanced");
    expect(alone.current.viewOnly).toBe(false);
  });

  it.each([{ kind: "other" }, { kind: "applyPreset", name: "ultra" }, null, "text"])(
    "a mutation %j changes nothing",
    async (m) => {
      const w = windows();
      w.main.start();
      const before = JSON.stringify(w.main.current);
      const sent = w.mainShell.emitted.length;
      await w.main.apply(m as never);
      expect(JSON.stringify(w.main.current)).toBe(before);
      expect(w.mainShell.emitted.length).toBe(sent);
      expect(w.store.getItem("stream_settings")).toBeNull();
    },
  );

  it("the state is sent again when a session fact changes", () => {
    const w = windows();
    w.main.start();
    w.settings.start();
    w.main.setFacts({ viewOnly: true, iosConnected: true, iosVersion: "18.2" });
    expect(w.settings.current.viewOnly).toBe(true);
    expect(w.settings.current.iosVersion).toBe("18.2");
    w.main.setFacts({ viewOnly: false, iosConnected: false, iosVersion: undefined });
    expect("iosVersion" in w.settings.current).toBe(false);
  });
});
