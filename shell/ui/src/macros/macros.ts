// The main window's macros: recording the mirror's input, the folder and its list,
// playing and looping, renaming, deleting, exporting and importing. The back end
// keeps the files; this keeps what the screens show.
import { errorText, type Shell } from "../shell";
import { STORAGE_KEYS, type KeyValueStore } from "../settings/store";
import type { ToastType } from "../toast";
import type { InputRecord } from "../mirror/input";

export interface MacroInfo {
  name: string;
  event_count: number;
}

export interface TimedEvent {
  timestamp_ms: number;
  event: InputRecord | Record<string, unknown>;
}

export interface Macro {
  name: string;
  events: TimedEvent[];
}

export interface MacrosState {
  macroRecording: boolean;
  /// When the running recording began (ms since 1970), for the pill.
  recordingSince: number | null;
  playingMacro: string | null;
  loopingMacro: string | null;
  macros: MacroInfo[];
  macrosDir: string | null;
}

export interface MacrosDeps {
  shell: Shell;
  store: KeyValueStore;
  toast(message: string, type?: ToastType): void;
  t(key: string, values?: Record<string, unknown>): string;
  /// The modifier glyph shown in texts ("Ctrl" or "⌘").
  mod: string;
  /// Milliseconds since 1970.
  now(): number;
  download(blob: Blob, name: string): void;
  /// Opens the macros screen.
  showScreen(): void;
}

/// The file name of an exported macro: each run of white space becomes "_".
export function exportFileName(name: string): string {
  return `${name.replace(/\s+/g, "_")}.macro.json`;
}

/// The first "Macro N" not listed, counting from the listed number plus one.
export function freeMacroName(listed: readonly string[]): string {
  const taken = new Set(listed);
  let n = listed.length + 1;
  while (taken.has(`Macro ${n}`)) n++;
  return `Macro ${n}`;
}

/// The name an imported macro is saved under.
export function importedName(name: string, listed: readonly string[]): string {
  return listed.includes(name) ? `${name} (imported)` : name;
}

/// A long folder path as "..." and its last 37 characters.
export function shortPath(path: string): string {
  // Both ends say the most (where it lives, and which folder it is): the middle goes.
  if (path.length <= 40) return path;
  return `${path.slice(0, 16)}…${path.slice(-23)}`;
}

/// The macros of an imported file: one macro object or an array of them; the valid
/// ones have a non-empty name and a list of events. Nothing when the text is no JSON.
export function macrosInFile(text: string): Macro[] | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  const items = Array.isArray(parsed) ? parsed : [parsed];
  return items.filter(
    (m): m is Macro =>
      typeof m === "object" && m !== null && typeof m.name === "string" && m.name !== "" && Array.isArray(m.events),
  );
}

export class MacrosController {
  private st: MacrosState = {
    macroRecording: false,
    recordingSince: null,
    playingMacro: null,
    loopingMacro: null,
    macros: [],
    macrosDir: null,
  };
  private subscribers = new Set<() => void>();
  private events: TimedEvent[] = [];
  private startedAt = 0;
  /// The running loop's token (none when no loop runs) and the counter they come from.
  private loopToken: number | null = null;
  private loopCounter = 0;
  private ready: Promise<void> | null = null;

  constructor(private readonly deps: MacrosDeps) {}

  get state(): MacrosState {
    return this.st;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  /// The folder: the stored one, else the default, which is stored on first use.
  start(): Promise<void> {
    if (!this.ready) this.ready = this.loadFolder();
    return this.ready;
  }

  private async loadFolder() {
    let dir = this.deps.store.getItem(STORAGE_KEYS.macrosDir);
    if (!dir) {
      try {
        dir = await this.deps.shell.invoke<string>("get_default_macros_dir");
        this.deps.store.setItem(STORAGE_KEYS.macrosDir, dir);
      } catch {
        dir = null;
      }
    }
    this.set({ macrosDir: dir });
    await this.refreshMacros();
  }

  async refreshMacros() {
    const dir = this.st.macrosDir;
    let macros: MacroInfo[] = [];
    if (dir) {
      try {
        const list = await this.deps.shell.invoke<MacroInfo[]>("list_macro_files", { dir });
        macros = Array.isArray(list) ? list : [];
      } catch {
        macros = [];
      }
    }
    this.set({ macros });
  }

  async setMacrosDir(dir: string) {
    this.deps.store.setItem(STORAGE_KEYS.macrosDir, dir);
    this.set({ macrosDir: dir });
    await this.refreshMacros();
  }

  /// The native folder picker; a chosen folder becomes the macros folder.
  async chooseFolder() {
    let picked: string | null;
    try {
      picked = await this.deps.shell.windowOp<string | null>("pick_folder", { title: this.deps.t("macrosScreen.title") });
    } catch (e) {
      this.deps.toast(errorText(e));
      return;
    }
    if (typeof picked !== "string" || picked === "") return;
    await this.setMacrosDir(picked);
    this.deps.toast(this.deps.t("toasts.macrosFolderChanged"), "info");
  }

  /// A folder typed as text, where there is no folder picker; blank changes nothing.
  async typeFolder(text: string) {
    const folder = text.trim();
    if (folder === "") return;
    await this.setMacrosDir(folder);
    this.deps.toast(this.deps.t("toasts.macrosFolderChanged"), "info");
  }

  // --- recording

  startRecording() {
    this.events = [];
    this.startedAt = this.deps.now();
    this.set({ macroRecording: true, recordingSince: this.startedAt });
    this.deps.toast(this.deps.t("toasts.macroRecordingStarted"), "info");
  }

  /// Every input the mirror sends, while recording.
  recordEvent(event: InputRecord) {
    if (!this.st.macroRecording) return;
    this.events.push({ timestamp_ms: Math.max(0, Math.round(this.deps.now() - this.startedAt)), event });
  }

  async stopRecording(name?: string) {
    if (!this.st.macroRecording) return;
    const events = this.events;
    this.events = [];
    this.set({ macroRecording: false, recordingSince: null });
    const macroName = name ?? freeMacroName(this.st.macros.map((m) => m.name));
    try {
      const dir = await this.folder();
      await this.deps.shell.invoke("save_macro_file", { dir, macroData: { name: macroName, events } });
    } catch (e) {
      this.deps.toast(this.deps.t("toasts.macroSaveFailed", { error: errorText(e) }));
      return;
    }
    this.deps.toast(this.deps.t("toasts.macroSaved", { name: macroName, count: events.length }), "info");
    await this.refreshMacros();
    this.deps.showScreen();
  }

  toggleRecording() {
    if (this.st.macroRecording) void this.stopRecording();
    else this.startRecording();
  }

  // --- playback

  async playMacro(name: string) {
    this.set({ playingMacro: name });
    try {
      const dir = await this.folder();
      await this.deps.shell.invoke("wake_screen");
      const macro = await this.deps.shell.invoke<Macro>("load_macro_file", { dir, name });
      await this.deps.shell.invoke("play_macro", { events: macro.events });
      this.deps.toast(this.deps.t("toasts.macroPlayed", { name }), "info");
    } catch (e) {
      this.deps.toast(this.deps.t("toasts.macroPlayFailed", { error: errorText(e) }));
    } finally {
      this.set({ playingMacro: null });
    }
  }

  /// Plays the macro again after each pass until `stopLoop` or a failure. A stop
  /// lets the pass that runs end (the back end cuts it short) and starts no other.
  async startLoop(name: string) {
    if (this.loopToken !== null) return;
    const token = ++this.loopCounter;
    this.loopToken = token;
    this.set({ loopingMacro: name });
    try {
      const dir = await this.folder();
      const macro = await this.deps.shell.invoke<Macro>("load_macro_file", { dir, name });
      this.deps.toast(this.deps.t("toasts.macroLoopStarted", { name, mod: this.deps.mod }), "info");
      while (this.loopToken === token) {
        await this.deps.shell.invoke("wake_screen");
        if (this.loopToken !== token) break;
        await this.deps.shell.invoke("play_macro", { events: macro.events });
      }
    } catch (e) {
      this.deps.toast(this.deps.t("toasts.macroPlayFailed", { error: errorText(e) }));
    } finally {
      if (this.loopToken === token) {
        this.loopToken = null;
        this.set({ loopingMacro: null });
      }
    }
  }

  stopLoop() {
    const wasRunning = this.loopToken !== null;
    this.loopToken = null;
    this.set({ loopingMacro: null });
    this.deps.shell.invoke("stop_macro").catch(() => {});
    if (wasRunning) this.deps.toast(this.deps.t("toasts.macroLoopStopped"), "info");
  }

  /// "Play Last Macro": the last of the list, when there is one.
  playLast() {
    const last = this.st.macros[this.st.macros.length - 1];
    if (last) void this.playMacro(last.name);
  }

  // --- the files

  async deleteMacro(name: string) {
    try {
      await this.deps.shell.invoke("delete_macro_file", { dir: await this.folder(), name });
      this.deps.toast(this.deps.t("toasts.macroDeleted", { name }), "info");
    } catch (e) {
      this.deps.toast(this.deps.t("toasts.deleteFailed", { error: errorText(e) }));
    }
    await this.refreshMacros();
  }

  /// Sends nothing for an empty or unchanged name.
  async renameMacro(oldName: string, newName: string) {
    const name = newName.trim();
    if (name === "" || name === oldName) return;
    try {
      await this.deps.shell.invoke("rename_macro_file", { dir: await this.folder(), oldName, newName: name });
    } catch (e) {
      this.deps.toast(this.deps.t("toasts.renameFailed", { error: errorText(e) }));
    }
    await this.refreshMacros();
  }

  async exportMacro(name: string) {
    try {
      const macro = await this.deps.shell.invoke<Macro>("load_macro_file", { dir: await this.folder(), name });
      this.deps.download(jsonBlob(macro), exportFileName(name));
      this.deps.toast(this.deps.t("toasts.macroExported", { name }), "info");
    } catch (e) {
      this.deps.toast(this.deps.t("toasts.exportFailed", { error: errorText(e) }));
    }
  }

  async exportAllMacros() {
    const listed = this.st.macros;
    if (listed.length === 0) return;
    try {
      const dir = await this.folder();
      const all: Macro[] = [];
      for (const m of listed) all.push(await this.deps.shell.invoke<Macro>("load_macro_file", { dir, name: m.name }));
      this.deps.download(jsonBlob(all), `macros-${this.deps.now()}.json`);
      this.deps.toast(this.deps.t("toasts.exportedCount", { count: all.length }), "info");
    } catch (e) {
      this.deps.toast(this.deps.t("toasts.exportFailed", { error: errorText(e) }));
    }
  }

  /// Saves the valid macros of an imported file's text.
  async importMacros(text: string) {
    const valid = macrosInFile(text);
    if (valid === null) {
      this.deps.toast(this.deps.t("toasts.parseFailed"));
      return;
    }
    if (valid.length === 0) {
      this.deps.toast(this.deps.t("toasts.noValidMacros"));
      return;
    }
    const listed = this.st.macros.map((m) => m.name);
    try {
      const dir = await this.folder();
      for (const m of valid) {
        await this.deps.shell.invoke("save_macro_file", { dir, macroData: { name: importedName(m.name, listed), events: m.events } });
      }
    } catch {
      this.deps.toast(this.deps.t("toasts.parseFailed"));
      await this.refreshMacros();
      return;
    }
    this.deps.toast(this.deps.t("toasts.importedCount", { count: valid.length }), "info");
    await this.refreshMacros();
  }

  private async folder(): Promise<string> {
    await this.start();
    if (!this.st.macrosDir) throw new Error("no macros folder");
    return this.st.macrosDir;
  }

  private set(patch: Partial<MacrosState>) {
    this.st = { ...this.st, ...patch };
    for (const fn of [...this.subscribers]) fn();
  }
}

function jsonBlob(value: unknown): Blob {
  return new Blob([JSON.stringify(value, null, 2)], { type: "application/json" });
}
