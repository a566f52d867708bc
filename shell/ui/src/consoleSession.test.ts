import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "./testing/fakeShell";
import { defaultStreamSettings, MemoryStore, STORAGE_KEYS } from "./settings/store";
import { createI18n } from "./i18n";
import { ConsoleSession } from "./consoleSession";
import { ADAPTIVE } from "./mirror/adaptive";
import type { DecoderLike, FrameLike } from "./mirror/pipeline";
import type { AndroidDevice } from "./devices/devices";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const i18n = createI18n("en");
const phone: AndroidDevice = { platform: "android", serial: "R58M123", model: "SM_A525F", state: "device" };

const frame = (w: number, h: number): FrameLike => ({ displayWidth: w, displayHeight: h, clone: () => frame(w, h), close: () => {} });

// A decoder that turns every packet into a frame of the size it is set to.
class SizedDecoder implements DecoderLike {
  state = "unconfigured";
  decodeQueueSize = 0;
  constructor(
    private readonly output: (f: FrameLike) => void,
    private readonly size: () => { width: number; height: number },
  ) {}
  configure() {
    this.state = "configured";
  }
  decode() {
    const s = this.size();
    this.output(frame(s.width, s.height));
  }
  close() {
    this.state = "closed";
  }
}

function setup(stored: Record<string, string> = {}, supported = true) {
  const sh = new FakeShell("main", {
    list_devices: () => [phone],
    adb_status: () => ({ available: true }),
    connect_device: () => [1080, 2400],
    disconnect_device: () => null,
    set_unicode_text_default: () => null,
    start_mcp_server: () => null,
    get_lectrix_configured: () => true,
    get_default_macros_dir: () => "/home/ann/.local/share/velmora/macros",
    list_macro_files: () => [],
    update_screen_size: () => null,
    press_button: () => null,
    copilot_reset: () => null,
    "window:app_info": () => ({ version: "2.4.1" }),
    "window:update_check": () => null,
    "window:update_status": () => ({ configured: false }),
    "window:copilot_key_get": ({ route }) => (route === "reply" ? "sk-reply" : null),
  });
  const store = new MemoryStore({ ...stored });
  const toasts: string[] = [];
  const paints: (() => void)[] = [];
  let clock = 0;
  let canvas = { width: 300, height: 150 };
  let frameSize = { width: 1080, height: 2400 };
  const session = new ConsoleSession({
    shell: sh,
    store,
    t: (k, v) => i18n.t(k, v),
    toast: (m) => toasts.push(m),
    actionToast: (m) => toasts.push(m),
    updateToast: () => {},
    dismissToast: () => {},
    hasToast: () => false,
    pipeline: {
      isConfigSupported: async () => supported,
      createDecoder: (out) => new SizedDecoder(out, () => frameSize),
      requestPaint: (fn) => paints.push(fn),
      cancelPaint: () => {},
      draw: (_, crop) => ((canvas = { ...crop }), true),
      canvasSize: () => canvas,
      now: () => clock,
      log: () => {},
    },
    language: () => {},
    mod: "Ctrl",
    now: () => 1_700_000_000_000 + clock,
    monotonic: () => clock,
    download: () => {},
    log: () => {},
    logError: () => {},
    debug: () => {},
  });
  const advance = async (ms: number) => {
    clock += ms;
    await vi.advanceTimersByTimeAsync(ms);
  };
  const paint = () => {
    for (const fn of paints.splice(0)) fn();
  };
  const turn = (w: number, h: number) => (frameSize = { width: w, height: h });
  const connect = async () => {
    session.conn.clickDevice(phone);
    await vi.advanceTimersByTimeAsync(0);
    const call = sh.calls.filter((c) => c.cmd === "connect_device").at(-1)!;
    return call.args.onFrame as { onmessage: ((m: unknown) => void) | null };
  };
  return { sh, store, session, toasts, advance, paint, turn, connect, calls: (cmd: string) => sh.calls.filter((c) => c.cmd === cmd) };
}

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const config = { event: "config", data: { codec: "avc1.640028", description: b64([1, 2, 3]) } };
const packet = (ts: number) => ({ event: "packet", data: { key: ts === 0, data: b64([ts & 255]), timestamp: ts } });

describe("the console session", () => {
  it("starts every piece once, reads the keyboard app and the version, and stops the device poll", async () => {
    const t = setup();
    const seen: string[] = [];
    t.session.subscribe(() => seen.push("view"));
    t.session.start();
    await t.advance(0);
    expect(t.session.state.lectrixReady).toBe(true);
    expect(t.session.state.version).toBe("2.4.1");
    expect(t.calls("start_mcp_server")).toEqual([{ cmd: "start_mcp_server", args: { port: 7070 } }]);
    expect(t.calls("list_macro_files")).toHaveLength(1);
    expect(t.session.settings.current.lectrixReady).toBe(true);
    expect(seen.length).toBeGreaterThan(0);
    const polls = t.calls("list_devices").length;
    await t.advance(3000);
    expect(t.calls("list_devices").length).toBe(polls + 1);
    t.session.stop();
    await t.advance(9000);
    expect(t.calls("list_devices").length).toBe(polls + 1);
  });

  it("tells the user when the agent server does not start", async () => {
    const t = setup();
    t.sh.on("start_mcp_server", () => {
      throw new Error("port 7070 is taken");
    });
    t.session.start();
    await t.advance(0);
    expect(t.toasts).toContain(i18n.t("toasts.mcpStartFailed", { error: "port 7070 is taken" }));
  });

  it("sizes the view to the phone, shows the stream once a picture comes, and follows a turn of the phone", async () => {
    const t = setup();
    t.session.start();
    await t.advance(0);
    const resets: number[] = [];
    t.session.onStreamReset(() => resets.push(1));
    const channel = await t.connect();
    expect(t.session.conn.state.screen).toBe("mirror");
    expect(t.session.state.videoSize).toEqual({ width: 1080, height: 2400 });
    expect(t.sh.calls.some((c) => c.cmd === "window:set_window_size")).toBe(true);
    expect(t.session.textBarShown).toBe(true);

    channel.onmessage!(config);
    await t.advance(0);
    channel.onmessage!(packet(0));
    expect(t.session.state.streamStarted).toBe(true);
    t.paint();
    // The canvas was drawn at the phone's size: that is no change of the layout.
    expect(t.calls("update_screen_size")).toEqual([]);

    t.turn(2400, 1080);
    channel.onmessage!(packet(1));
    t.paint();
    expect(t.calls("update_screen_size")).toEqual([{ cmd: "update_screen_size", args: { width: 2400, height: 1080 } }]);
    expect(t.session.state.videoSize).toEqual({ width: 2400, height: 1080 });
    expect(t.session.layoutSize).toEqual({ width: 2400, height: 1080 });

    channel.onmessage!({ event: "disconnected", data: { reason: "socket closed" } });
    expect(t.session.state.streamStarted).toBe(false);
    expect(resets.length).toBeGreaterThan(0);
  });

  it("falls back to H.264 in memory and reconnects the phone when the codec cannot be decoded", async () => {
    const t = setup({ [STORAGE_KEYS.streamSettings]: JSON.stringify({ ...defaultStreamSettings(), video_codec: "h265" }) }, false);
    t.session.start();
    await t.advance(0);
    const channel = await t.connect();
    channel.onmessage!(config);
    await t.advance(0);
    expect(t.session.settings.current.settings.video_codec).toBe("h264");
    expect(JSON.parse(t.store.getItem(STORAGE_KEYS.streamSettings)!).video_codec).toBe("h265");
    await t.advance(5000);
    const connects = t.calls("connect_device");
    expect(connects).toHaveLength(2);
    expect((connects[1].args.settings as { video_codec: string }).video_codec).toBe("h264");
  });

  it("runs adaptive quality only while it is on and a phone is connected", async () => {
    const t = setup({ [STORAGE_KEYS.streamSettings]: JSON.stringify({ ...defaultStreamSettings(), adaptive: true }) });
    t.session.start();
    await t.advance(0);
    await t.advance(ADAPTIVE.tickMs * 2);
    expect(t.session.state.metrics).toBeNull();

    const channel = await t.connect();
    channel.onmessage!(config);
    await t.advance(0);
    for (let i = 0; i < 30; i++) channel.onmessage!(packet(i));
    await t.advance(ADAPTIVE.tickMs);
    expect(t.session.state.metrics?.fps).toBe(30);

    // A stream key changed by hand turns adaptive quality off.
    t.session.settings.updateSetting("max_fps", 30);
    expect(t.session.state.metrics).toBeNull();
    for (let i = 0; i < 30; i++) channel.onmessage!(packet(100 + i));
    await t.advance(ADAPTIVE.tickMs * 2);
    expect(t.session.state.metrics).toBeNull();
  });

  it("records the mirror's input while a macro records, then opens the macros screen with it", async () => {
    const t = setup();
    t.session.start();
    await t.advance(0);
    await t.connect();
    t.session.input.pressButton("back");
    t.session.macros.startRecording();
    t.session.input.pressButton("home");
    expect(t.session.state.macrosOpen).toBe(false);
    t.sh.on("save_macro_file", () => null);
    await t.session.macros.stopRecording("Home");
    const saved = t.calls("save_macro_file")[0].args.macroData as { events: { event: unknown }[] };
    expect(saved.events.map((e) => e.event)).toEqual([{ type: "button", button: "home" }]);
    expect(t.session.state.macrosOpen).toBe(true);
    t.session.setMacrosOpen(false);
    expect(t.session.state.macrosOpen).toBe(false);
  });

  it("lays the copilot's stored keys into the settings and resets the copilot when it is switched off", async () => {
    const t = setup({ [STORAGE_KEYS.streamSettings]: JSON.stringify({ ...defaultStreamSettings(), copilot: { enabled: true } }) });
    t.session.start();
    await t.advance(0);
    const copilot = t.session.settings.current.settings.copilot as Record<string, unknown>;
    expect(JSON.stringify(copilot)).toContain("sk-reply");
    // The key stays out of what is stored.
    expect(t.store.getItem(STORAGE_KEYS.streamSettings)).not.toContain("sk-reply");
    expect(t.calls("copilot_reset")).toEqual([]);

    t.session.settings.updateSetting("copilot", { ...copilot, enabled: false });
    await t.advance(0);
    expect(t.calls("copilot_reset")).toHaveLength(1);
  });
});
