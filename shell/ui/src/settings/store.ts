// What the console keeps in the web view's local storage, which the three windows
// share: every key, its default, and the stream presets.

/// The part of DOM Storage the console uses; tests hand in a map.
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const STORAGE_KEYS = {
  streamSettings: "stream_settings",
  activePreset: "active_preset",
  pinnedActions: "pinned_actions",
  theme: "theme",
  savePath: "save_path",
  macrosDir: "macros_dir",
  mcpEnabled: "mcp_enabled",
  mcpPort: "mcp_port",
  iosScreenMode: "ios_screen_mode",
  iosInputMode: "ios_input_mode",
  iosUnicodeMethod: "ios_unicode_method",
  language: "velmora_lang",
  nicknamePrefix: "device_nickname_",
  locationPick: "location_pick",
} as const;

export interface StreamSettings {
  /// Pixels of the longer side; 0 is the phone's own size.
  max_size: number;
  max_fps: number;
  /// Bits per second.
  video_bit_rate: number;
  video_codec: string;
  audio: boolean;
  adaptive: boolean;
  /// The copilot's settings (owned by the copilot panel); never sent to a connect.
  copilot?: Record<string, unknown>;
  [extra: string]: unknown;
}

export type PresetName = "performance" | "balanced" | "quality";

export interface Preset {
  name: PresetName;
  label: string;
  max_size: number;
  max_fps: number;
  video_bit_rate: number;
  video_codec: string;
}

export const PRESETS: readonly Preset[] = [
  { name: "performance", label: "Performance", max_size: 720, max_fps: 30, video_bit_rate: 2_000_000, video_codec: "h264" },
  { name: "balanced", label: "Balanced", max_size: 1024, max_fps: 60, video_bit_rate: 8_000_000, video_codec: "h264" },
  { name: "quality", label: "Quality", max_size: 1920, max_fps: 60, video_bit_rate: 24_000_000, video_codec: "h264" },
];

export const DEFAULT_PRESET: PresetName = "balanced";

export function presetByName(name: string): Preset | undefined {
  return PRESETS.find((p) => p.name === name);
}

export const RESOLUTIONS: readonly { value: number; label: string }[] = [
  { value: 480, label: "480p" },
  { value: 720, label: "720p" },
  { value: 1024, label: "1024p" },
  { value: 1280, label: "1280p" },
  { value: 1920, label: "1920p" },
  { value: 0, label: "Native" },
];

export const CODECS: readonly { value: string; label: string }[] = [{ value: "h264", label: "H.264" }];

export const QUICK_ACTIONS = ["record", "mute", "volume_up", "volume_down", "power", "macro-toggle", "rotate"] as const;
export type QuickAction = (typeof QUICK_ACTIONS)[number];

export function defaultStreamSettings(): StreamSettings {
  const p = presetByName(DEFAULT_PRESET)!;
  return {
    max_size: p.max_size,
    max_fps: p.max_fps,
    video_bit_rate: p.video_bit_rate,
    video_codec: p.video_codec,
    audio: true,
    adaptive: false,
  };
}

function parseJson(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/// The stored fields laid over the default preset; text that is not a JSON object
/// gives the preset.
export function readStreamSettings(store: KeyValueStore): StreamSettings {
  const stored = parseJson(store.getItem(STORAGE_KEYS.streamSettings));
  const base = defaultStreamSettings();
  return isObject(stored) ? ({ ...base, ...stored } as StreamSettings) : base;
}

/// The settings as they are stored: the copilot's API keys stay out of local storage.
export function storableSettings(settings: StreamSettings): StreamSettings {
  const out: StreamSettings = { ...settings };
  if (isObject(settings.copilot)) {
    const copilot: Record<string, unknown> = { ...settings.copilot };
    for (const route of ["judge", "reply"]) {
      if (isObject(copilot[route])) {
        const r = { ...(copilot[route] as Record<string, unknown>) };
        delete r.api_key;
        copilot[route] = r;
      }
    }
    out.copilot = copilot;
  }
  return out;
}

export function writeStreamSettings(store: KeyValueStore, settings: StreamSettings) {
  store.setItem(STORAGE_KEYS.streamSettings, JSON.stringify(storableSettings(settings)));
}

/// The stored preset name, or the empty text after a manual change. A missing or
/// empty value reads as the default preset.
export function readActivePreset(store: KeyValueStore): string {
  const v = store.getItem(STORAGE_KEYS.activePreset);
  return v === null || v === "" ? DEFAULT_PRESET : v;
}

export function readPinnedActions(store: KeyValueStore): string[] {
  const v = parseJson(store.getItem(STORAGE_KEYS.pinnedActions));
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export type ThemePreference = "light" | "dark" | "auto";

export function readThemePreference(store: KeyValueStore): ThemePreference {
  const v = store.getItem(STORAGE_KEYS.theme);
  return v === "light" || v === "dark" ? v : "auto";
}

export type UnicodeMethod = "clipboard" | "lectrix";

export function readUnicodeMethod(store: KeyValueStore): UnicodeMethod {
  return store.getItem(STORAGE_KEYS.iosUnicodeMethod) === "lectrix" ? "lectrix" : "clipboard";
}

/// Only exactly "false" keeps the MCP server off.
export function mcpEnabled(store: KeyValueStore): boolean {
  return store.getItem(STORAGE_KEYS.mcpEnabled) !== "false";
}

/// The stored port as a number, 7070 when absent; none when the text is not a
/// decimal number.
export function mcpPort(store: KeyValueStore): number | null {
  const v = store.getItem(STORAGE_KEYS.mcpPort) ?? "7070";
  return /^[0-9]+$/.test(v) ? Number(v) : null;
}

export function nicknameKey(deviceId: string): string {
  return STORAGE_KEYS.nicknamePrefix + deviceId;
}

export function readNickname(store: KeyValueStore, deviceId: string): string | null {
  const v = store.getItem(nicknameKey(deviceId));
  return v === null || v === "" ? null : v;
}

/// Stores the trimmed nickname; an empty one removes it.
export function writeNickname(store: KeyValueStore, deviceId: string, name: string) {
  const t = name.trim();
  if (t === "") store.removeItem(nicknameKey(deviceId));
  else store.setItem(nicknameKey(deviceId), t);
}

export interface LatLon {
  lat: number;
  lon: number;
}

export const DEFAULT_LOCATION: LatLon = { lat: 39.90733, lon: 116.39117 };

export function readLocationPick(store: KeyValueStore): LatLon {
  const v = parseJson(store.getItem(STORAGE_KEYS.locationPick));
  if (isObject(v) && typeof v.lat === "number" && typeof v.lon === "number" && isFinite(v.lat) && isFinite(v.lon))
    return { lat: v.lat, lon: v.lon };
  return { ...DEFAULT_LOCATION };
}

/// The page's local storage, or a map when it cannot be reached (a page opened
/// outside the shell with storage switched off).
export function pageStore(): KeyValueStore {
  try {
    const s = window.localStorage;
    s.getItem("");
    return s;
  } catch {
    return new MemoryStore();
  }
}

export class MemoryStore implements KeyValueStore {
  readonly map = new Map<string, string>();
  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.map.set(k, v);
  }
  getItem(key: string) {
    return this.map.has(key) ? this.map.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, String(value));
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
}
