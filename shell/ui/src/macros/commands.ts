// The main window's commands: the palette's table, which of them a session offers,
// their key caps, the shortcut a key press picks, and the title-bar pins.
import { QUICK_ACTIONS, type QuickAction } from "../settings/store";

export type Section = "audio" | "actions" | "device" | "macros";

export type CommandId =
  | "vol-up"
  | "vol-down"
  | "mute"
  | "screenshot"
  | "record"
  | "settings"
  | "files"
  | "theme"
  | "disconnect"
  | "home"
  | "back"
  | "recents"
  | "power"
  | "rotate"
  | "cmdbar"
  | "macro-toggle"
  | "macro-play"
  | "macro-manage"
  | "macro-stop"
  | "macro-export"
  | "macro-import"
  | "check-updates"
  | "always-on-top";

export interface CommandSpec {
  id: CommandId;
  /// Label key when off, and when on for the commands that toggle.
  label: string;
  labelOn?: string;
  /// The lower-case key that triggers it, and the cap shown for it.
  key: string;
  cap: string;
  shift: boolean;
  section: Section;
}

const L = "commands.labels.";
const c = (id: CommandId, label: string, key: string, shift: boolean, section: Section, labelOn?: string, cap?: string): CommandSpec => ({
  id,
  label: L + label,
  labelOn: labelOn && L + labelOn,
  key,
  cap: cap ?? key.toUpperCase(),
  shift,
  section,
});

/// Palette order.
export const COMMANDS: readonly CommandSpec[] = [
  c("vol-up", "volUp", "=", false, "audio", undefined, "+"),
  c("vol-down", "volDown", "-", false, "audio"),
  c("mute", "mute", "m", false, "audio", "unmute"),
  c("screenshot", "screenshot", "s", false, "actions"),
  c("record", "recordScreen", "r", true, "actions", "stopRecording"),
  c("settings", "openSettings", ",", false, "actions"),
  c("files", "openFiles", "f", true, "actions"),
  c("theme", "toggleTheme", "t", false, "actions"),
  c("disconnect", "disconnect", "d", false, "actions"),
  c("home", "home", "h", false, "device"),
  c("back", "back", "b", false, "device"),
  c("recents", "recents", "r", false, "device"),
  c("power", "powerButton", "p", false, "device"),
  c("rotate", "rotateDevice", "o", true, "device"),
  c("cmdbar", "commandBar", "k", false, "actions"),
  c("macro-toggle", "recordMacro", "m", true, "macros", "stopMacroRecording"),
  c("macro-play", "playLastMacro", "p", true, "macros"),
  c("macro-manage", "manageMacros", "l", true, "macros"),
  c("macro-stop", "stopMacro", "e", false, "macros"),
  c("macro-export", "exportAllMacros", "e", true, "macros"),
  c("macro-import", "importMacros", "i", true, "macros"),
  c("check-updates", "checkUpdates", "u", true, "actions"),
  c("always-on-top", "alwaysOnTop", "t", true, "actions", "disableAlwaysOnTop"),
];

/// What the live session allows: everything without a device or on an Android phone.
export type SessionKind = "none" | "android" | "ios-input" | "ios-view";

export function sessionKind(s: { connectedDevice: { platform: string } | null; viewOnly: boolean }): SessionKind {
  if (!s.connectedDevice) return "none";
  if (s.connectedDevice.platform !== "ios") return "android";
  return s.viewOnly ? "ios-view" : "ios-input";
}

/// The commands a session offers, in palette order. `updates` says whether the
/// update check can run in this build.
export function availableCommands(kind: SessionKind, updates = false): CommandSpec[] {
  return COMMANDS.filter((cmd) => {
    if (cmd.id === "check-updates" && !updates) return false;
    if (kind === "ios-input") {
      if (cmd.section === "device") return cmd.id === "power";
      if (cmd.id === "mute") return false;
    }
    if (kind === "ios-view") return cmd.section === "actions";
    return true;
  });
}

/// Sections in the order of their first command.
export function sectionsOf(commands: readonly CommandSpec[]): { section: Section; commands: CommandSpec[] }[] {
  const out: { section: Section; commands: CommandSpec[] }[] = [];
  for (const cmd of commands) {
    let group = out.find((g) => g.section === cmd.section);
    if (!group) out.push((group = { section: cmd.section, commands: [] }));
    group.commands.push(cmd);
  }
  return out;
}

export function isMac(userAgent: string): boolean {
  return userAgent.includes("Mac");
}

/// "⌘" on a Mac, "Ctrl" elsewhere.
export function modGlyph(userAgent: string): string {
  return isMac(userAgent) ? "⌘" : "Ctrl";
}

export function keyCaps(cmd: CommandSpec, glyph: string): string[] {
  return cmd.shift ? [glyph, "⇧", cmd.cap] : [glyph, cmd.cap];
}

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

/// The command a key press runs: only with the trigger modifier held, and only the
/// palette's own key while the palette is open.
export function shortcutFor(
  e: KeyPress,
  mac: boolean,
  paletteOpen: boolean,
  commands: readonly CommandSpec[],
): CommandSpec | null {
  if (!(mac ? e.metaKey : e.ctrlKey)) return null;
  const key = e.key.toLowerCase();
  if (paletteOpen && key !== "k") return null;
  return commands.find((cmd) => cmd.key === key && cmd.shift === e.shiftKey) ?? null;
}

/// The pinned quick actions a session shows, in pin order.
export function pinsFor(kind: SessionKind, pinned: readonly string[]): QuickAction[] {
  const known = pinned.filter((p): p is QuickAction => (QUICK_ACTIONS as readonly string[]).includes(p));
  if (kind === "ios-input") return known.filter((p) => p === "volume_up" || p === "volume_down");
  if (kind === "ios-view") return known.filter((p) => p === "record");
  return known;
}

/// Pins and the always-on-top toggle give way below this window width.
export const NARROW_WIDTH = 341;
