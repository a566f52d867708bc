// The main console's pieces, made and joined once per window: the stream settings,
// the device connection, the video path, the mirror input, the window fit, macros
// and updates, with adaptive quality and the copilot keys between them. The main
// window's component only shows this state and calls back into it.
import { errorText, type Shell, type Unlisten } from "./shell";
import { MainSettings, type ResolvedTheme } from "./settings/protocol";
import { mcpEnabled, mcpPort, readUnicodeMethod, type KeyValueStore, type StreamSettings } from "./settings/store";
import type { ToastType } from "./toast";
import type { Language } from "./i18n";
import { Connection, type Timers } from "./devices/connection";
import { VideoPipeline, type PipelineDeps } from "./mirror/pipeline";
import { MirrorInput } from "./mirror/input";
import { AdaptiveController, ADAPTIVE, type AdaptiveMetrics } from "./mirror/adaptive";
import { WindowFit } from "./mirror/windowFit";
import { chromeHeight, isLandscape, WELCOME_SIZE, type Size } from "./mirror/fit";
import { panelSettings, readKeys, withKeys } from "./copilot/model";
import { MacrosController } from "./macros/macros";
import { UpdateController } from "./update/update";

/// Start-up calls of the main console, in order; their failures are ignored, but
/// for the agent server's, which `mcpFailed` is told (the user may have an agent
/// waiting on it). The last is the silent update check.
export async function startMainConsole(
  shell: Shell,
  store: KeyValueStore,
  updates?: { checkForUpdates(silent: boolean): Promise<void> },
  mcpFailed?: (error: string) => void,
) {
  try {
    await shell.invoke("set_unicode_text_default", { method: readUnicodeMethod(store) });
  } catch {
    /* the default method stays as it is */
  }
  if (mcpEnabled(store)) {
    // A port that is no decimal number gives no server, like a failed start.
    const port = mcpPort(store);
    if (port !== null) {
      try {
        await shell.invoke("start_mcp_server", { port });
      } catch (e) {
        mcpFailed?.(errorText(e));
      }
    }
  }
  await updates?.checkForUpdates(true);
}

export interface ConsoleSessionDeps {
  shell: Shell;
  store: KeyValueStore;
  t(key: string, values?: Record<string, unknown>): string;
  toast(message: string, type?: ToastType, duration?: number): number;
  /// A failure that asks for an action: it stays, with its fix below it.
  actionToast(message: string, fix: string): number;
  updateToast(id: number, message: string, type?: ToastType): void;
  dismissToast(id: number): void;
  hasToast(id: number): boolean;
  /// The decoder, the paint loop and the canvas of the mirror.
  pipeline: PipelineDeps;
  language(lang: Language): void;
  /// The modifier glyph shown in texts ("Ctrl" or "⌘").
  mod: string;
  /// Milliseconds since 1970.
  now(): number;
  /// Milliseconds of a clock that never goes back (the adaptive controller's).
  monotonic(): number;
  download(blob: Blob, name: string): void;
  log(...args: unknown[]): void;
  /// Failures a developer looks for, and lines only such a one needs.
  logError?(...args: unknown[]): void;
  debug?(...args: unknown[]): void;
  timers?: Timers;
}

/// What the main window shows besides the pieces' own states.
export interface ConsoleViewState {
  /// The drawn video size (device pixels as drawn, turned with the picture).
  videoSize: Size;
  /// A picture of the current stream has arrived.
  streamStarted: boolean;
  /// The iPhone's keyboard app answers.
  lectrixReady: boolean;
  /// The adaptive controller's last tick, while it runs.
  metrics: AdaptiveMetrics | null;
  version: string | null;
  macrosOpen: boolean;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

export class ConsoleSession {
  readonly settings: MainSettings;
  readonly conn: Connection;
  readonly pipeline: VideoPipeline;
  readonly input: MirrorInput;
  readonly fit: WindowFit;
  readonly macros: MacrosController;
  readonly updates: UpdateController;

  private view: ConsoleViewState = {
    videoSize: { width: 1080, height: 2400 },
    streamStarted: false,
    lectrixReady: false,
    metrics: null,
    version: null,
    macrosOpen: false,
  };
  private subscribers = new Set<() => void>();
  private resetListeners = new Set<() => void>();
  private unlisten: Unlisten[] = [];
  private readonly timers: Timers;
  /// The size the canvas is laid out for, and the phone's own size in the same turn.
  private layout: Size = { width: 0, height: 0 };
  private deviceSize: Size = { width: 0, height: 0 };
  private theme: ResolvedTheme = "light";
  private adaptive: AdaptiveController | null = null;
  private adaptiveTimer: unknown = null;
  /// The settings object the adaptive controller was last given.
  private adaptiveFor: StreamSettings | null = null;
  private copilotShape: string | null = null;
  private copilotEnabled = false;
  /// Bumped by every read of the copilot keys: only the newest may lay them in.
  private keysRound = 0;
  private started = false;

  constructor(private readonly deps: ConsoleSessionDeps) {
    this.timers = deps.timers ?? realTimers;
    const { shell, store, t } = deps;
    const androidConnected = () => this.conn.state.connectedDevice?.platform === "android";
    const settings = new MainSettings(shell, store, {
      streamChanged: (s) => {
        this.adaptive?.disable();
        if (androidConnected()) this.conn.scheduleReconnect(s);
      },
      iosInputMode: (mode) => this.conn.setIosInputMode(mode === "tunnel" ? "tunnel" : "bridge"),
      language: (lang) => deps.language(lang as Language),
    });
    const fit = new WindowFit(shell, () => chromeHeight(this.textBarShown), deps.log);
    const input = new MirrorInput({
      shell,
      session: () => {
        const s = this.conn.state;
        return {
          connected: s.connectedDevice !== null,
          isIos: s.isIos,
          viewOnly: s.viewOnly,
          lectrixReady: this.view.lectrixReady,
          inputViaTunnel: s.inputViaTunnel,
        };
      },
      toast: (m, type) => void deps.toast(m, type),
      t,
      record: (r) => this.macros.recordEvent(r),
    });
    const macros = new MacrosController({
      shell,
      store,
      toast: (m, type) => void deps.toast(m, type),
      t,
      mod: deps.mod,
      now: deps.now,
      download: deps.download,
      showScreen: () => this.setView({ macrosOpen: true }),
    });
    const pipeline = new VideoPipeline(deps.pipeline, {
      frameReceived: () => {
        this.adaptive?.frameReceived();
        if (!this.view.streamStarted) this.setView({ streamStarted: true });
      },
      unsupported: () => {
        if (this.conn.state.isIos) deps.toast(t("toasts.hevcUnsupported"));
      },
      codecFallback: (codec) => {
        const next = { ...settings.current.settings, video_codec: codec };
        settings.useInMemory(next);
        if (androidConnected()) this.conn.scheduleReconnect(next);
      },
      drawnSizeChanged: (drawn) => {
        const cur = this.layout;
        if (cur.width === drawn.width && cur.height === drawn.height) return;
        const dev = this.deviceSize;
        if (isLandscape(drawn) !== isLandscape(dev)) this.deviceSize = { width: dev.height, height: dev.width };
        shell.invoke("update_screen_size", { ...this.deviceSize }).catch(() => {});
        this.layout = { ...drawn };
        this.setView({ videoSize: { ...drawn } });
        void fit.fit(drawn.width, drawn.height);
      },
      reset: () => {
        if (this.view.streamStarted) this.setView({ streamStarted: false });
        for (const fn of [...this.resetListeners]) fn();
      },
      lectrix: () => this.setView({ lectrixReady: true }),
    });
    const conn = new Connection({
      shell,
      store,
      toast: deps.toast,
      actionToast: deps.actionToast,
      t,
      settings: () => settings.current.settings,
      resetPipeline: () => pipeline.reset(),
      onFrameMessage: (m) => pipeline.handle(m),
      clearInputWarnings: () => input.clearWarnings(),
      fitWindow: (w, h) => {
        this.deviceSize = { width: w, height: h };
        this.layout = { width: w, height: h };
        this.setView({ videoSize: { width: w, height: h } });
        void fit.fit(w, h);
      },
      welcomeWindow: () => void fit.setSize(WELCOME_SIZE),
      log: deps.log,
      timers: deps.timers,
    });
    const updates = new UpdateController({
      shell,
      showToast: deps.toast,
      updateToast: deps.updateToast,
      dismissToast: deps.dismissToast,
      hasToast: deps.hasToast,
      t,
      log: deps.logError ?? ((...a) => console.error(...a)),
      debug: deps.debug ?? ((...a) => console.debug(...a)),
    });
    this.settings = settings;
    this.conn = conn;
    this.pipeline = pipeline;
    this.input = input;
    this.fit = fit;
    this.macros = macros;
    this.updates = updates;
  }

  get state(): ConsoleViewState {
    return this.view;
  }

  subscribe(fn: () => void): Unlisten {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  /// Told at every reset of the video path (a recording of the canvas stops with it).
  onStreamReset(fn: () => void): Unlisten {
    this.resetListeners.add(fn);
    return () => this.resetListeners.delete(fn);
  }

  /// The size the canvas is laid out for (the user's own resizes keep its ratio).
  get layoutSize(): Size {
    return this.layout;
  }

  /// The mirror's text bar shows while a session takes text.
  get textBarShown(): boolean {
    return this.conn.state.connectedDevice !== null && this.input.textAllowed();
  }

  setMacrosOpen(open: boolean) {
    this.setView({ macrosOpen: open });
  }

  /// The theme the window resolved; the settings window mirrors it.
  setTheme(theme: ResolvedTheme) {
    this.theme = theme;
    this.tellFacts();
  }

  start() {
    const { shell, store, t } = this.deps;
    this.started = true;
    void this.macros.start();
    this.settings.start();
    this.conn.start();
    this.unlisten.push(this.settings.subscribe(() => this.settingsChanged()));
    this.unlisten.push(this.conn.subscribe(() => this.connectionChanged()));
    void startMainConsole(shell, store, this.updates, (error) => void this.deps.toast(t("toasts.mcpStartFailed", { error })));
    shell
      .invoke<boolean>("get_lectrix_configured")
      .then((v) => this.started && this.setView({ lectrixReady: !!v }))
      .catch(() => {});
    shell
      .windowOp<{ version: string }>("app_info")
      .then((i) => this.started && this.setView({ version: i.version }))
      .catch(() => {});
    this.settingsChanged();
    this.tellFacts();
  }

  stop() {
    this.started = false;
    for (const u of this.unlisten) u();
    this.unlisten = [];
    this.keysRound++;
    this.copilotShape = null;
    this.stopAdaptive();
    this.conn.stop();
    this.settings.stop();
  }

  private setView(patch: Partial<ConsoleViewState>) {
    this.view = { ...this.view, ...patch };
    for (const fn of [...this.subscribers]) fn();
    if ("lectrixReady" in patch) this.tellFacts();
  }

  private connectionChanged() {
    this.tellFacts();
    this.syncAdaptive();
  }

  private settingsChanged() {
    this.syncAdaptive();
    this.syncCopilot();
  }

  // What the settings window mirrors of this window.
  private tellFacts() {
    const s = this.conn.state;
    const d = s.connectedDevice;
    const ios = d?.platform === "ios" ? d : null;
    this.settings.setFacts({
      theme: this.theme,
      viewOnly: !!ios && s.viewOnly,
      iosControllable: !!ios && s.iosHidAvailable,
      iosConnected: !!ios,
      iosVersion: ios ? ios.ios_version : undefined,
      lectrixReady: this.view.lectrixReady,
    });
  }

  // Adaptive quality: runs while the setting is on and a session shows video; a new
  // settings object (a step of its own, a codec fallback) starts its counting over.
  private syncAdaptive() {
    if (!this.started) return;
    const current = this.settings.current.settings;
    const on = !!current.adaptive && this.conn.state.connectedDevice !== null;
    if (!on) {
      if (this.adaptive || this.view.metrics !== null) this.stopAdaptive();
      return;
    }
    if (!this.adaptive) {
      this.adaptive = new AdaptiveController(
        current,
        (next: StreamSettings) => {
          this.settings.useInMemory(next, "");
          if (this.conn.state.connectedDevice?.platform === "android") this.conn.scheduleReconnect(next);
        },
        this.deps.monotonic(),
      );
      this.adaptiveTimer = this.timers.setInterval(() => this.tickAdaptive(), ADAPTIVE.tickMs);
    } else if (this.adaptiveFor !== current) {
      this.adaptive.reset(current, this.deps.monotonic());
    }
    this.adaptiveFor = current;
  }

  private tickAdaptive() {
    const a = this.adaptive;
    if (!a) return;
    a.tick(this.deps.monotonic(), this.pipeline.decoder);
    this.setView({ metrics: a.metrics ? { ...a.metrics } : null });
  }

  private stopAdaptive() {
    if (this.adaptiveTimer !== null) this.timers.clearInterval(this.adaptiveTimer);
    this.adaptiveTimer = null;
    this.adaptive = null;
    this.adaptiveFor = null;
    if (this.view.metrics !== null) this.setView({ metrics: null });
  }

  // The copilot's keys live in the secret store: laid into the in-memory settings at
  // start and after every change of the copilot settings. Any change of the copilot
  // settings reads the keys again (a change that arrives without them must not drop
  // them); a merge that changes nothing ends the round. Switching the copilot off
  // drops what it remembered.
  private syncCopilot() {
    const copilot = this.settings.current.settings.copilot;
    const shape = JSON.stringify(copilot ?? null);
    const enabled = panelSettings(copilot).enabled;
    if (this.copilotShape !== null && this.copilotEnabled && !enabled)
      void this.deps.shell.invoke("copilot_reset").catch(() => {});
    this.copilotEnabled = enabled;
    if (shape === this.copilotShape) return;
    this.copilotShape = shape;
    const round = ++this.keysRound;
    void readKeys(this.deps.shell).then((keys) => {
      if (round !== this.keysRound) return;
      const cur = this.settings.current.settings;
      const merged = withKeys(cur.copilot, keys);
      if (JSON.stringify(merged) !== JSON.stringify(cur.copilot ?? {})) this.settings.useInMemory({ ...cur, copilot: merged });
    });
  }
}
