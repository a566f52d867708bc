// The one device session of the main window: the polled device list, connect and
// disconnect, reconnects, the iPhone's modes, the developer-mode dialog and the
// developer-image pill.
import { errorText, type Channel, type Shell, type Unlisten } from "../shell";
import { connectSettings } from "../settings/changes";
import { STORAGE_KEYS, type KeyValueStore, type StreamSettings } from "../settings/store";
import {
  deviceId,
  imagePill,
  iosModes,
  requestedDevice,
  shownDevices,
  stillListed,
  type AdbStatus,
  type IosDevice,
  type PlatformDevice,
} from "./devices";
import type { ToastType } from "../toast";
import { errorKind, fixFor } from "../failures";

export const POLL_MS = 3000;
export const VANISH_MS = 1500;
export const RECONNECT_MS = 800;
export const DEV_MODE_COUNTDOWN = 10;
export const IOS_START_SIZE = { width: 390, height: 844 } as const;

export type DevModePrompt =
  | { stage: "ask"; device: IosDevice; seconds: number }
  | { stage: "enabling"; device: IosDevice }
  | { stage: "waiting"; device: IosDevice }
  /// `passcode`: the phone refused because a passcode is set, so only the user can
  /// turn Developer Mode on.
  | { stage: "manual"; device: IosDevice; error: string; passcode: boolean };

export interface ImagePrep {
  stage: string;
  got?: number;
  total?: number | null;
  seconds?: number;
  build?: string;
}

export interface ConnectionState {
  devices: PlatformDevice[];
  /// Whether the device search has answered at least once (with a list or a failure):
  /// until then the empty list means "still looking", afterwards "none found".
  searched: boolean;
  adbStatus: AdbStatus | null;
  connectedDevice: PlatformDevice | null;
  connectingSerial: string | null;
  screen: "welcome" | "mirror";
  isIos: boolean;
  iosHidAvailable: boolean;
  iosScreen: "airplay" | "tunnel";
  inputViaTunnel: boolean;
  viewOnly: boolean;
  iosImagePrep: ImagePrep | null;
  iosDevModePrompt: DevModePrompt | null;
  reconnecting: boolean;
  /// The video size of the live session (device pixels).
  deviceSize: { width: number; height: number } | null;
}

export interface ConnectionDeps {
  shell: Shell;
  store: KeyValueStore;
  toast(message: string, type?: ToastType, duration?: number): number;
  /// A failure that asks for an action: it stays, with its fix below it.
  actionToast?(message: string, fix: string): number;
  t(key: string, values?: Record<string, unknown>): string;
  /// The current stream settings.
  settings(): StreamSettings;
  /// The mirror's video path: reset, and the handler of the connect's channel.
  resetPipeline(): void;
  onFrameMessage(message: unknown): void;
  /// Per-connect flags of the mirror input (input-failure and ASCII warnings).
  clearInputWarnings(): void;
  fitWindow(width: number, height: number): void;
  welcomeWindow(): void;
  log(...args: unknown[]): void;
  timers?: Timers;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

interface ConnectIosResult {
  hid?: boolean;
  input_available?: boolean;
  screen?: string;
  input?: string;
  [k: string]: unknown;
}

function head(text: string | undefined | null): string {
  return (text ?? "").split("-")[0];
}

export class Connection {
  state: ConnectionState = {
    devices: [],
    searched: false,
    adbStatus: null,
    connectedDevice: null,
    connectingSerial: null,
    screen: "welcome",
    isIos: false,
    iosHidAvailable: false,
    iosScreen: "airplay",
    inputViaTunnel: false,
    viewOnly: false,
    iosImagePrep: null,
    iosDevModePrompt: null,
    reconnecting: false,
    deviceSize: null,
  };
  private subscribers = new Set<() => void>();
  private timers: Timers;
  private generation = 0;
  private channel: Channel | null = null;
  private polling = false;
  private pollTimer: unknown = null;
  private vanishTimer: unknown = null;
  private reconnectTimer: unknown = null;
  private countdownTimer: unknown = null;
  private seenSinceConnect = false;
  /// Passcode refusals' texts by udid, for the run of the window.
  private passcodeErrors = new Map<string, string>();
  private unlisten: Unlisten[] = [];

  constructor(private readonly deps: ConnectionDeps) {
    this.timers = deps.timers ?? realTimers;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  start() {
    const sh = this.deps.shell;
    this.unlisten.push(sh.listen<ImagePrep & { error?: string; code?: string }>("ios-image-progress", (p) => this.imageProgress(p)));
    this.unlisten.push(sh.listen<{ platform?: string; serial?: string }>("mcp-connect-device", (r) => this.agentConnect(r)));
    void this.refreshDevices();
    void this.checkAdb();
    this.pollTimer = this.timers.setInterval(() => void this.refreshDevices(), POLL_MS);
  }

  stop() {
    for (const u of this.unlisten) u();
    this.unlisten = [];
    for (const h of [this.vanishTimer, this.reconnectTimer, this.countdownTimer]) if (h !== null) this.timers.clearTimeout(h);
    if (this.pollTimer !== null) this.timers.clearInterval(this.pollTimer);
    this.pollTimer = null;
    this.channel?.close();
  }

  // --- device list

  async refreshDevices() {
    if (this.polling) return;
    this.polling = true;
    try {
      const list = await this.deps.shell.invoke<PlatformDevice[]>("list_devices");
      const devices = shownDevices(Array.isArray(list) ? list : []);
      for (const d of devices) {
        if (d.platform === "ios") this.deps.shell.invoke("cleanup_ios_media_session", { udid: d.udid }).catch(() => {});
      }
      const changed = JSON.stringify(devices) !== JSON.stringify(this.state.devices);
      this.set({ devices, searched: true });
      if (changed) this.vanishWatch();
    } catch (e) {
      this.set({ searched: true });
      this.deps.toast(errorText(e));
    } finally {
      this.polling = false;
    }
  }

  async checkAdb() {
    try {
      const s = await this.deps.shell.invoke<AdbStatus>("adb_status");
      this.set({ adbStatus: s && typeof s === "object" ? s : null });
    } catch {
      this.set({ adbStatus: null });
    }
  }

  private vanishWatch() {
    if (this.vanishTimer !== null) {
      this.timers.clearTimeout(this.vanishTimer);
      this.vanishTimer = null;
    }
    const c = this.state.connectedDevice;
    if (!c) return;
    if (stillListed(c, this.state.devices)) {
      this.seenSinceConnect = true;
      return;
    }
    if (!this.seenSinceConnect) return;
    this.vanishTimer = this.timers.setTimeout(() => {
      this.vanishTimer = null;
      void this.disconnect();
    }, VANISH_MS);
  }

  // --- connect and disconnect

  async connectToDevice(device: PlatformDevice, settings: StreamSettings, silent = false) {
    const id = deviceId(device);
    this.deps.log("[connect] connecting to", id);
    this.set({ connectingSerial: id });
    this.deps.resetPipeline();
    const gen = ++this.generation;
    this.channel?.close();
    const channel = this.deps.shell.channel();
    channel.onmessage = (m) => {
      if (gen === this.generation) this.frameMessage(m);
    };
    this.channel = channel;
    const isIos = device.platform === "ios";
    this.deps.clearInputWarnings();
    this.set({ isIos, viewOnly: isIos });
    try {
      let size: { width: number; height: number };
      if (device.platform === "ios") {
        const modes = iosModes(device.ios_version, this.deps.store);
        let r: ConnectIosResult;
        try {
          r = (await this.deps.shell.invoke<ConnectIosResult>("connect_ios_device", {
            udid: device.udid,
            onFrame: channel,
            screenMode: modes.screenMode,
            inputMode: modes.inputMode,
          })) ?? {};
        } finally {
          this.set({ iosImagePrep: null });
        }
        const available = typeof r.input_available === "boolean" ? r.input_available : !!r.hid;
        const iosScreen = r.screen ? (head(r.screen) as "airplay" | "tunnel") : "airplay";
        const inputViaTunnel = (r.input ? head(r.input) : "bridge") === "tunnel";
        this.set({ iosHidAvailable: available, iosScreen, inputViaTunnel, viewOnly: !available });
        if (!available && modes.inputMode === "bridge") this.deps.toast(this.deps.t("toasts.bridgeNotFound"), "info");
        if (r.screen === "airplay-fallback") this.deps.toast(this.deps.t("toasts.tunnelScreenFallback"), "info");
        if (r.input === "none") this.deps.toast(this.deps.t("toasts.tunnelInputFailed"), "info");
        size = { ...IOS_START_SIZE };
      } else {
        const r = await this.deps.shell.invoke<[number, number]>("connect_device", {
          serial: device.serial,
          onFrame: channel,
          settings: connectSettings(settings),
        });
        size = Array.isArray(r) && r.length >= 2 ? { width: Number(r[0]), height: Number(r[1]) } : { width: 0, height: 0 };
      }
      if (gen !== this.generation) return;
      this.seenSinceConnect = stillListed(device, this.state.devices);
      this.set({ deviceSize: size, connectedDevice: device, screen: "mirror" });
      if (size.width > 0 && size.height > 0) this.deps.fitWindow(size.width, size.height);
    } catch (e) {
      const text = errorText(e);
      if (!this.askForDeveloperMode(device, e) && !silent) {
        const message = this.deps.t("toasts.failedToConnect", { error: text });
        const fix = fixFor(errorKind(e));
        if (fix && this.deps.actionToast) this.deps.actionToast(message, this.deps.t(fix));
        else this.deps.toast(message);
      }
    } finally {
      this.set({ connectingSerial: null, reconnecting: false });
    }
  }

  async disconnect() {
    this.generation++;
    this.channel?.close();
    this.channel = null;
    this.deps.resetPipeline();
    this.set({ viewOnly: false, isIos: false, inputViaTunnel: false, iosHidAvailable: false });
    try {
      await this.deps.shell.invoke("disconnect_device");
    } catch {
      /* the session is gone either way */
    }
    this.set({ connectedDevice: null, screen: "welcome", deviceSize: null });
    this.deps.welcomeWindow();
  }

  private frameMessage(m: unknown) {
    let msg = m as { event?: string };
    if (typeof m === "string") {
      try {
        msg = JSON.parse(m);
      } catch {
        return;
      }
    }
    this.deps.onFrameMessage(msg);
    if (msg && msg.event === "disconnected" && !this.state.reconnecting) {
      this.set({ viewOnly: false, isIos: false, inputViaTunnel: false, iosHidAvailable: false });
      this.set({ connectedDevice: null, screen: "welcome", deviceSize: null });
      this.deps.toast(this.deps.t("toasts.deviceDisconnected"), "info");
    }
  }

  scheduleReconnect(settings: StreamSettings) {
    if (this.reconnectTimer !== null) this.timers.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = this.timers.setTimeout(() => {
      this.reconnectTimer = null;
      const d = this.state.connectedDevice;
      if (!d) return;
      this.set({ reconnecting: true });
      void this.connectToDevice(d, settings, true);
    }, RECONNECT_MS);
  }

  /// The device click on the welcome screen: ignored while a connect runs.
  clickDevice(device: PlatformDevice) {
    if (this.state.connectingSerial !== null) return;
    void this.connectToDevice(device, this.deps.settings());
  }

  // --- iPhone input mode and developer mode

  async setIosInputMode(mode: "bridge" | "tunnel"): Promise<boolean> {
    this.deps.store.setItem(STORAGE_KEYS.iosInputMode, mode);
    const d = this.state.connectedDevice;
    if (!d || d.platform !== "ios") return true;
    // A reply that arrives after another connect describes a session that is gone.
    const gen = this.generation;
    try {
      const reply = await this.deps.shell.invoke<string>("set_ios_transport_modes", { inputMode: mode });
      if (gen !== this.generation) return true;
      this.set({ inputViaTunnel: head(String(reply)) === "tunnel", iosHidAvailable: true, viewOnly: false });
      if (reply === "tunnel") this.deps.toast(this.deps.t("toasts.tunnelConnected"), "info");
      return true;
    } catch (e) {
      if (gen !== this.generation) return false;
      const text = errorText(e);
      if (!this.askForDeveloperMode(d, e)) this.deps.toast(this.deps.t("toasts.tunnelInputSwitchFailed", { error: text }));
      return false;
    }
  }

  /// Opens the Developer Mode dialog when `error` (a failed call) says the iPhone's
  /// Developer Mode is off; false for any other failure.
  askForDeveloperMode(device: PlatformDevice, error: unknown): boolean {
    if (device.platform !== "ios" || errorKind(error) !== "developer-mode-off") return false;
    this.deps.shell.invoke("reveal_ios_developer_mode", { udid: device.udid }).catch(() => {});
    const remembered = this.passcodeErrors.get(device.udid);
    if (remembered !== undefined) {
      this.setPrompt({ stage: "manual", device, error: remembered, passcode: true });
    } else {
      this.setPrompt({ stage: "ask", device, seconds: DEV_MODE_COUNTDOWN });
      this.countdown();
    }
    return true;
  }

  private countdown() {
    this.countdownTimer = this.timers.setTimeout(() => {
      this.countdownTimer = null;
      const p = this.state.iosDevModePrompt;
      if (!p || p.stage !== "ask") return;
      const seconds = p.seconds - 1;
      if (seconds <= 0) {
        void this.enableDeveloperMode();
        return;
      }
      this.set({ iosDevModePrompt: { ...p, seconds } });
      this.countdown();
    }, 1000);
  }

  async enableDeveloperMode() {
    const p = this.state.iosDevModePrompt;
    if (!p || p.stage !== "ask") return;
    const device = p.device;
    this.setPrompt({ stage: "enabling", device });
    try {
      await this.deps.shell.invoke("enable_ios_developer_mode", { udid: device.udid });
      this.deps.log("[dev-mode] enabled on", device.udid);
      if (this.state.iosDevModePrompt?.stage === "enabling") this.setPrompt({ stage: "waiting", device });
    } catch (e) {
      const text = errorText(e);
      const passcode = errorKind(e) === "passcode-set";
      if (passcode) this.passcodeErrors.set(device.udid, text);
      this.deps.shell.invoke("reveal_ios_developer_mode", { udid: device.udid }).catch(() => {});
      if (this.state.iosDevModePrompt?.stage === "enabling") this.setPrompt({ stage: "manual", device, error: text, passcode });
    }
  }

  cancelDevModePrompt() {
    this.setPrompt(null);
  }

  /// Continue (waiting) and Retry (manual): close the dialog and connect again.
  continueDevModePrompt() {
    const p = this.state.iosDevModePrompt;
    if (!p) return;
    this.setPrompt(null);
    void this.connectToDevice(p.device, this.deps.settings());
  }

  private setPrompt(p: DevModePrompt | null) {
    if (this.countdownTimer !== null && (!p || p.stage !== "ask")) {
      this.timers.clearTimeout(this.countdownTimer);
      this.countdownTimer = null;
    }
    this.set({ iosDevModePrompt: p });
  }

  // --- events

  private imageProgress(p: (ImagePrep & { error?: string; code?: string }) | null) {
    if (!p || typeof p !== "object") return;
    if (p.stage === "failed") {
      this.set({ iosImagePrep: null });
      if (p.code !== "developer-mode-off") this.deps.toast(this.deps.t("iosImage.failed", { error: p.error ?? "" }));
      return;
    }
    this.set({ iosImagePrep: { stage: p.stage, got: p.got, total: p.total, seconds: p.seconds, build: p.build } });
  }

  pillText(): string | null {
    const p = this.state.iosImagePrep;
    if (!p) return null;
    const pill = imagePill(p);
    return this.deps.t(pill.key, pill.pct !== undefined ? { pct: pill.pct } : undefined);
  }

  private agentConnect(r: { platform?: string; serial?: string } | null) {
    if (!r || typeof r.serial !== "string" || typeof r.platform !== "string") return;
    const c = this.state.connectedDevice;
    if (c && c.platform === r.platform && deviceId(c) === r.serial) return;
    const device = requestedDevice(r.platform, r.serial, this.state.devices);
    if (!device) return;
    void this.connectToDevice(device, this.deps.settings());
  }

  private set(patch: Partial<ConnectionState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.subscribers]) fn();
  }
}
