// The settings window edits settings that the main window owns. The main window
// keeps the authoritative copy and broadcasts it; the settings window shows its own
// optimistic copy and asks for every change.
import type { Shell, Unlisten } from "../shell";
import { changeSetting, choosePreset, isStreamKey, type SettingsChoice } from "./changes";
import {
  readActivePreset,
  readPinnedActions,
  readStreamSettings,
  readThemePreference,
  STORAGE_KEYS,
  writeStreamSettings,
  type KeyValueStore,
  type StreamSettings,
} from "./store";

export const EVENTS = {
  windowReady: "settings-window-ready",
  state: "settings-state",
  mutate: "settings-mutate",
  mutateResult: "settings-mutate-result",
} as const;

export type ResolvedTheme = "light" | "dark";

export interface SettingsState {
  settings: StreamSettings;
  activePreset: string;
  pinnedActions: string[];
  theme: ResolvedTheme;
  viewOnly: boolean;
  iosControllable: boolean;
  iosConnected: boolean;
  iosVersion?: string;
  lectrixReady: boolean;
}

export type SettingsMutation =
  | { kind: "updateSetting"; key: string; value: unknown }
  | { kind: "applyPreset"; name: string }
  | { kind: "pinnedActions"; actions: string[] }
  | { kind: "iosInputMode"; mode: string; id: number }
  | { kind: "language"; lang: string };

export interface MutateResult {
  id: number;
  ok: boolean;
}

/// What the main window does beyond storing: reconnects, adaptive control, the
/// iPhone input mode and the language live elsewhere in the console.
export interface MainSettingsHooks {
  /// A stream key or a preset changed the settings (stop adaptive control;
  /// reconnect an Android session).
  streamChanged?(settings: StreamSettings): void;
  /// Runs the input-mode change and tells whether it succeeded.
  iosInputMode?(mode: string): Promise<boolean>;
  language?(lang: string): void;
}

type Listener = () => void;

function sameJson(a: unknown, b: unknown) {
  return JSON.stringify(a) === JSON.stringify(b);
}

/// The main window's side: the owner of stream settings and pins.
export class MainSettings {
  private state: SettingsState;
  private subscribers = new Set<Listener>();
  private unlisten: Unlisten[] = [];
  private lastSent: SettingsState | null = null;

  constructor(
    private readonly shell: Shell,
    private readonly store: KeyValueStore,
    private readonly hooks: MainSettingsHooks = {},
    theme: ResolvedTheme = "light",
  ) {
    this.state = {
      settings: readStreamSettings(store),
      activePreset: readActivePreset(store),
      pinnedActions: [],
      theme,
      viewOnly: false,
      iosControllable: false,
      iosConnected: false,
      lectrixReady: false,
    };
  }

  /// Pins last for one run of the program: the main window drops the stored ones.
  start() {
    this.store.removeItem(STORAGE_KEYS.pinnedActions);
    this.unlisten.push(this.shell.listen(EVENTS.windowReady, () => this.send(true)));
    this.unlisten.push(this.shell.listen<SettingsMutation>(EVENTS.mutate, (m) => void this.apply(m)));
  }

  stop() {
    for (const u of this.unlisten) u();
    this.unlisten = [];
  }

  get current(): SettingsState {
    return this.state;
  }

  subscribe(fn: Listener): Unlisten {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  updateSetting(key: string, value: unknown) {
    const next = changeSetting(this.choice(), key, value);
    writeStreamSettings(this.store, next.settings);
    if (isStreamKey(key)) this.store.setItem(STORAGE_KEYS.activePreset, "");
    this.set({ settings: next.settings, activePreset: next.activePreset });
    if (isStreamKey(key)) this.hooks.streamChanged?.(next.settings);
  }

  applyPreset(name: string) {
    const next = choosePreset(this.choice(), name);
    if (!next) return;
    writeStreamSettings(this.store, next.settings);
    this.store.setItem(STORAGE_KEYS.activePreset, next.activePreset);
    this.set({ settings: next.settings, activePreset: next.activePreset });
    this.hooks.streamChanged?.(next.settings);
  }

  /// Settings changed for this run only (adaptive steps, codec fallback): not stored.
  useInMemory(settings: StreamSettings, activePreset = this.state.activePreset) {
    this.set({ settings, activePreset });
  }

  setPins(actions: string[]) {
    this.set({ pinnedActions: [...actions] });
  }

  /// Session facts and the theme, which the settings window mirrors.
  setFacts(facts: Partial<Omit<SettingsState, "settings" | "activePreset" | "pinnedActions">>) {
    this.set(facts);
  }

  async apply(m: SettingsMutation) {
    if (!m || typeof m !== "object") return;
    switch (m.kind) {
      case "updateSetting":
        if (typeof m.key === "string") this.updateSetting(m.key, m.value);
        return;
      case "applyPreset":
        if (typeof m.name === "string") this.applyPreset(m.name);
        return;
      case "pinnedActions":
        if (Array.isArray(m.actions)) this.setPins(m.actions.filter((a) => typeof a === "string"));
        return;
      case "iosInputMode": {
        let ok = false;
        try {
          ok = this.hooks.iosInputMode ? await this.hooks.iosInputMode(m.mode) : false;
        } catch {
          ok = false;
        }
        this.shell.emit(EVENTS.mutateResult, { id: m.id, ok } satisfies MutateResult);
        return;
      }
      case "language":
        if (m.lang === "en" || m.lang === "zh") {
          this.store.setItem(STORAGE_KEYS.language, m.lang);
          this.hooks.language?.(m.lang);
        }
        return;
      default:
        return;
    }
  }

  private choice(): SettingsChoice {
    return { settings: this.state.settings, activePreset: this.state.activePreset };
  }

  private set(patch: Partial<SettingsState>) {
    const next = { ...this.state, ...patch };
    if (next.iosVersion === undefined) delete next.iosVersion;
    if (sameJson(next, this.state)) return;
    this.state = next;
    for (const s of [...this.subscribers]) s();
    this.send(false);
  }

  private send(always: boolean) {
    if (!always && this.lastSent && sameJson(this.lastSent, this.state)) return;
    this.lastSent = this.state;
    this.shell.emit(EVENTS.state, this.state);
  }
}

/// The settings window's side: a copy that every "settings-state" replaces.
export class SettingsWindowState {
  private state: SettingsState;
  private subscribers = new Set<Listener>();
  private unlisten: Unlisten[] = [];
  private nextId = 1;
  private waiting = new Map<number, { resolve: (ok: boolean) => void; timer: ReturnType<typeof setTimeout> }>();

  constructor(
    private readonly shell: Shell,
    private readonly store: KeyValueStore,
    resolveTheme: (pref: ReturnType<typeof readThemePreference>) => ResolvedTheme,
    /// How long an input-mode change waits for the main window before it counts
    /// as done.
    private readonly answerWaitMs = 30_000,
  ) {
    this.state = {
      settings: readStreamSettings(store),
      activePreset: readActivePreset(store),
      pinnedActions: readPinnedActions(store),
      theme: resolveTheme(readThemePreference(store)),
      viewOnly: false,
      iosControllable: false,
      iosConnected: false,
      lectrixReady: false,
    };
  }

  start() {
    this.unlisten.push(
      this.shell.listen<SettingsState>(EVENTS.state, (s) => {
        if (s && typeof s === "object" && s.settings) this.replace(s);
      }),
    );
    this.unlisten.push(
      this.shell.listen<MutateResult>(EVENTS.mutateResult, (r) => {
        const w = r && this.waiting.get(r.id);
        if (!w) return;
        clearTimeout(w.timer);
        this.waiting.delete(r.id);
        w.resolve(!!r.ok);
      }),
    );
    this.shell.emit(EVENTS.windowReady, null);
  }

  stop() {
    for (const u of this.unlisten) u();
    this.unlisten = [];
    for (const w of this.waiting.values()) clearTimeout(w.timer);
    this.waiting.clear();
  }

  get current(): SettingsState {
    return this.state;
  }

  subscribe(fn: Listener): Unlisten {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  updateSetting(key: string, value: unknown) {
    const next = changeSetting({ settings: this.state.settings, activePreset: this.state.activePreset }, key, value);
    this.replace({ ...this.state, ...next });
    this.shell.emit(EVENTS.mutate, { kind: "updateSetting", key, value } satisfies SettingsMutation);
  }

  applyPreset(name: string) {
    const next = choosePreset({ settings: this.state.settings, activePreset: this.state.activePreset }, name);
    if (!next) return;
    this.replace({ ...this.state, ...next });
    this.shell.emit(EVENTS.mutate, { kind: "applyPreset", name } satisfies SettingsMutation);
  }

  /// Adds the action at the end of the pins or removes it.
  togglePin(action: string) {
    const pins = this.state.pinnedActions.includes(action)
      ? this.state.pinnedActions.filter((a) => a !== action)
      : [...this.state.pinnedActions, action];
    this.store.setItem(STORAGE_KEYS.pinnedActions, JSON.stringify(pins));
    this.replace({ ...this.state, pinnedActions: pins });
    this.shell.emit(EVENTS.mutate, { kind: "pinnedActions", actions: pins } satisfies SettingsMutation);
  }

  /// Resolves with the main window's answer; true when none comes in time.
  setIosInputMode(mode: string): Promise<boolean> {
    const id = this.nextId++;
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        resolve(true);
      }, this.answerWaitMs);
      this.waiting.set(id, { resolve, timer });
      this.shell.emit(EVENTS.mutate, { kind: "iosInputMode", mode, id } satisfies SettingsMutation);
    });
  }

  setLanguage(lang: string) {
    this.store.setItem(STORAGE_KEYS.language, lang);
    this.shell.emit(EVENTS.mutate, { kind: "language", lang } satisfies SettingsMutation);
  }

  private replace(s: SettingsState) {
    this.state = s;
    for (const fn of [...this.subscribers]) fn();
  }
}
