// The main window's update flow: a check (silent at start, loud from the command
// bar), the prompt with the offer, and the installation with its progress toast.
// The window shell's updater does the network, the signature check and the swap;
// this only shows what it says. Release notes are text from the network: they are
// shown as text, never as markup.
import { errorText, type Shell } from "../shell";
import type { ToastType } from "../toast";

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  /// The release notes, trimmed; absent when empty.
  notes?: string;
}

/// One event of an installation, as the shell reports it on the channel.
export type InstallEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: string; data?: unknown };

export interface UpdateState {
  checking: boolean;
  updating: boolean;
  prompt: UpdateOffer | null;
}

export interface UpdateDeps {
  shell: Shell;
  showToast: (message: string, type?: ToastType, duration?: number) => number;
  updateToast: (id: number, message: string, type?: ToastType) => void;
  dismissToast: (id: number) => void;
  hasToast: (id: number) => boolean;
  t: (key: string, vars?: Record<string, unknown>) => string;
  log: (...a: unknown[]) => void;
  /// Lines only a developer looking for them needs.
  debug?: (...a: unknown[]) => void;
  /// Timers, so tests can drive the 8 s dismissal.
  setTimer?: (fn: () => void, ms: number) => unknown;
}

export const FAILURE_TOAST_MS = 30_000;
export const RESTART_FAILED_TOAST_MS = 8_000;

/// downloaded × 100 ÷ total, rounded; 0 while the total is unknown.
export function percentOf(downloaded: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.round((downloaded * 100) / total);
}

export class UpdateController {
  private state: UpdateState = { checking: false, updating: false, prompt: null };
  private kept: UpdateOffer | null = null;
  private subscribers = new Set<() => void>();

  constructor(private readonly deps: UpdateDeps) {}

  get current(): UpdateState {
    return this.state;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  /// Nothing while a check or an installation runs.
  async checkForUpdates(silent: boolean): Promise<void> {
    if (this.state.checking || this.state.updating) return;
    this.set({ checking: true });
    const { shell, t } = this.deps;
    try {
      // A build without an update server has nothing to check: no failure, and at
      // start not a word beyond one debug line.
      if (!(await this.configured())) {
        if (silent) this.deps.debug?.("[updater] updates are not configured for this build");
        else this.deps.showToast(t("toasts.updatesNotConfigured"), "info");
        return;
      }
      const offer = await shell.windowOp<UpdateOffer | null>("update_check");
      if (!offer) {
        if (!silent) this.deps.showToast(t("toasts.latestVersion"), "info");
      } else {
        const prompt: UpdateOffer = { version: String(offer.version), currentVersion: String(offer.currentVersion) };
        const notes = typeof offer.notes === "string" ? offer.notes.trim() : "";
        if (notes) prompt.notes = notes;
        this.kept = prompt;
        this.set({ prompt });
      }
    } catch (e) {
      this.deps.log("[updater] update failed:", errorText(e));
      if (!silent) this.deps.showToast(t("toasts.updateFailed", { error: errorText(e) }), "error", FAILURE_TOAST_MS);
    } finally {
      this.set({ checking: false });
    }
  }

  /// Whether the shell has an updater to ask; a shell that cannot say is asked anyway.
  private async configured(): Promise<boolean> {
    try {
      const s = await this.deps.shell.windowOp<{ configured?: unknown }>("update_status");
      return !(s && s.configured === false);
    } catch {
      return true;
    }
  }

  /// "Later", or closing the prompt: the offer is forgotten.
  dismissPrompt() {
    this.kept = null;
    this.set({ prompt: null });
  }

  async installUpdate(): Promise<void> {
    const offer = this.kept;
    if (!offer || this.state.updating) return;
    this.kept = null;
    this.set({ prompt: null, updating: true });
    const { shell, t } = this.deps;
    const version = offer.version;
    let toast: number | null = this.deps.showToast(t("toasts.updateDownloading", { version }), "info", 0);
    let total = 0;
    let downloaded = 0;
    const channel = shell.channel<InstallEvent>();
    channel.onmessage = (m) => {
      if (m.event === "Started") {
        const length = (m.data as { contentLength?: unknown } | undefined)?.contentLength;
        total = typeof length === "number" && length > 0 ? length : 0;
      } else if (m.event === "Progress") {
        const chunk = (m.data as { chunkLength?: unknown } | undefined)?.chunkLength;
        downloaded += typeof chunk === "number" ? chunk : 0;
        if (toast !== null)
          this.deps.updateToast(toast, t("toasts.updateProgress", { version, percent: percentOf(downloaded, total) }));
      }
    };
    try {
      await shell.windowOp("update_install", { version, onEvent: channel });
      channel.close();
      if (toast !== null) this.deps.updateToast(toast, t("toasts.updateRestarting"), "info");
      try {
        await shell.windowOp("relaunch");
      } catch (e) {
        this.deps.log("[updater] restart failed:", errorText(e));
        if (toast !== null) {
          const id = toast;
          this.deps.updateToast(id, t("toasts.updateInstalled"), "info");
          (this.deps.setTimer ?? setTimeout)(() => this.deps.dismissToast(id), RESTART_FAILED_TOAST_MS);
        }
      }
    } catch (e) {
      channel.close();
      this.deps.log("[updater] update failed:", errorText(e));
      const text = t("toasts.updateFailed", { error: errorText(e) });
      if (toast !== null && this.deps.hasToast(toast)) {
        const id = toast;
        this.deps.updateToast(id, text, "error");
        (this.deps.setTimer ?? setTimeout)(() => this.deps.dismissToast(id), FAILURE_TOAST_MS);
      } else {
        toast = this.deps.showToast(text, "error", FAILURE_TOAST_MS);
      }
    } finally {
      this.set({ updating: false });
    }
  }

  private set(patch: Partial<UpdateState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.subscribers]) fn();
  }
}
