// The settings window's own sections: launch at login, file logging, the save
// folder and the iPhone connection. They are read and written through the
// application's commands and local storage, not through the main window; only the
// input source goes to the main window, which runs the live switch.
import { errorText, type Shell } from "../shell";
import { iosModes, majorVersion, type InputMode, type ScreenMode } from "../devices/devices";
import { readUnicodeMethod, STORAGE_KEYS, type KeyValueStore, type UnicodeMethod } from "./store";
import type { ToastType } from "../toast";

export interface PanelState {
  /// Each without a value until its command has answered.
  autostart: boolean | null;
  fileLogging: boolean | null;
  logPath: string | null;
  savePath: string | null;
  defaultDir: string | null;
  screenMode: ScreenMode;
  inputMode: InputMode;
  unicodeMethod: UnicodeMethod;
}

export interface PanelDeps {
  shell: Shell;
  store: KeyValueStore;
  toast: (message: string, type?: ToastType) => void;
  t: (key: string, vars?: Record<string, unknown>) => string;
  /// The input-mode change asked of the main window; resolves to its success.
  setIosInputMode: (mode: InputMode) => Promise<boolean>;
}

/// Both tunnel entries are off while the connected iPhone's version is known and its
/// major number is below 27 or not a number.
export function tunnelDisabled(iosVersion: string | undefined): boolean {
  if (!iosVersion) return false;
  const major = majorVersion(iosVersion);
  return major === null || major < 27;
}

/// The log path line shows only while logging is on and both answers are in.
export function logPathShown(s: Pick<PanelState, "fileLogging" | "logPath">): boolean {
  return s.fileLogging === true && s.logPath !== null;
}

export class SettingsPanel {
  private state: PanelState;
  private subscribers = new Set<() => void>();
  private version: string | undefined = undefined;

  constructor(private readonly deps: PanelDeps) {
    const modes = iosModes(undefined, deps.store);
    this.state = {
      autostart: null,
      fileLogging: null,
      logPath: null,
      savePath: deps.store.getItem(STORAGE_KEYS.savePath),
      defaultDir: null,
      screenMode: modes.screenMode,
      inputMode: modes.inputMode,
      unicodeMethod: readUnicodeMethod(deps.store),
    };
  }

  get current(): PanelState {
    return this.state;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  /// Asks each command once, at open.
  load() {
    const ask = <T>(cmd: string, apply: (v: T) => Partial<PanelState>, quiet = false) =>
      this.deps.shell.invoke<T>(cmd).then(
        (v) => this.set(apply(v)),
        (e) => !quiet && this.deps.toast(errorText(e)),
      );
    return Promise.all([
      ask<boolean>("autostart_enabled", (v) => ({ autostart: !!v })),
      ask<boolean>("file_logging_enabled", (v) => ({ fileLogging: !!v })),
      ask<string>("file_log_path", (v) => ({ logPath: String(v) })),
      // Until it is known the line names the system's Documents folder.
      ask<string>("default_save_dir", (v) => ({ defaultDir: String(v) }), true),
    ]);
  }

  async setAutostart(enabled: boolean) {
    try {
      const now = await this.deps.shell.invoke<boolean>("set_autostart", { enabled });
      this.set({ autostart: !!now });
    } catch (e) {
      this.deps.toast(errorText(e));
    }
  }

  async setFileLogging(enabled: boolean) {
    try {
      const now = await this.deps.shell.invoke<boolean>("set_file_logging", { enabled });
      this.set({ fileLogging: !!now });
    } catch (e) {
      this.deps.toast(errorText(e));
    }
  }

  async browse() {
    try {
      const picked = await this.deps.shell.windowOp<string | null>("pick_folder", { title: this.deps.t("settings.saveLocation") });
      if (typeof picked !== "string" || picked === "") return;
      this.deps.store.setItem(STORAGE_KEYS.savePath, picked);
      this.set({ savePath: picked });
    } catch (e) {
      this.deps.toast(errorText(e));
    }
  }

  /// A folder typed as text, where there is no folder picker; blank changes nothing.
  typeSavePath(text: string) {
    const folder = text.trim();
    if (folder === "") return;
    this.deps.store.setItem(STORAGE_KEYS.savePath, folder);
    this.set({ savePath: folder });
  }

  resetSavePath() {
    this.deps.store.removeItem(STORAGE_KEYS.savePath);
    this.set({ savePath: null });
  }

  /// The line under "Save location" when no folder is stored.
  defaultSaveLine(): string {
    const { t } = this.deps;
    return t("settings.defaultSave", { path: this.state.defaultDir ?? t("settings.documentsDir") });
  }

  /// The selectors follow the iPhone's version whenever it changes.
  versionChanged(iosVersion: string | undefined) {
    if (iosVersion === this.version) return;
    this.version = iosVersion;
    const modes = iosModes(iosVersion, this.deps.store);
    this.set({ screenMode: modes.screenMode, inputMode: modes.inputMode });
  }

  setScreenMode(mode: ScreenMode, iosConnected: boolean) {
    this.deps.store.setItem(STORAGE_KEYS.iosScreenMode, mode);
    this.set({ screenMode: mode });
    if (iosConnected) this.deps.toast(this.deps.t("toasts.iosReconnectRequired"), "info");
  }

  /// The choice shows once the main window answers success; the shown value sends nothing.
  async setInputMode(mode: InputMode) {
    if (mode === this.state.inputMode) return;
    if (await this.deps.setIosInputMode(mode)) this.set({ inputMode: mode });
  }

  async setUnicodeMethod(method: UnicodeMethod) {
    if (method === this.state.unicodeMethod) return;
    this.deps.store.setItem(STORAGE_KEYS.iosUnicodeMethod, method);
    this.set({ unicodeMethod: method });
    try {
      await this.deps.shell.invoke("set_unicode_text_default", { method });
    } catch (e) {
      this.deps.toast(errorText(e));
    }
  }

  private set(patch: Partial<PanelState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.subscribers]) fn();
  }
}
