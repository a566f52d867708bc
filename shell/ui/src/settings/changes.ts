// How a settings edit changes the stream settings; the same rule runs in the main
// window (which stores it) and in the settings window (which shows it at once).
import { presetByName, type StreamSettings } from "./store";

/// Keys that change nothing about the video stream itself.
const PLAIN_KEYS = new Set(["audio", "adaptive", "copilot"]);

export function isStreamKey(key: string): boolean {
  return !PLAIN_KEYS.has(key);
}

export interface SettingsChoice {
  settings: StreamSettings;
  activePreset: string;
}

/// The settings with one key replaced. A stream key also ends adaptive quality and
/// leaves the preset ("" = a manual choice).
export function changeSetting(current: SettingsChoice, key: string, value: unknown): SettingsChoice {
  const settings: StreamSettings = { ...current.settings, [key]: value };
  if (!isStreamKey(key)) return { settings, activePreset: current.activePreset };
  settings.adaptive = false;
  return { settings, activePreset: "" };
}

/// The preset's values with the current audio and copilot choices; none for a name
/// that is no preset.
export function choosePreset(current: SettingsChoice, name: string): SettingsChoice | null {
  const p = presetByName(name);
  if (!p) return null;
  const settings: StreamSettings = {
    max_size: p.max_size,
    max_fps: p.max_fps,
    video_bit_rate: p.video_bit_rate,
    video_codec: p.video_codec,
    audio: current.settings.audio,
    adaptive: false,
  };
  if (current.settings.copilot !== undefined) settings.copilot = current.settings.copilot;
  return { settings, activePreset: p.name };
}

/// The five fields a connect takes: adaptive quality and the copilot stay here.
export function connectSettings(s: StreamSettings) {
  return {
    max_size: s.max_size,
    max_fps: s.max_fps,
    video_bit_rate: s.video_bit_rate,
    video_codec: s.video_codec,
    audio: s.audio,
  };
}
