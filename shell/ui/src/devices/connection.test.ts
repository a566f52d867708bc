import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { defaultStreamSettings, MemoryStore } from "../settings/store";
import { Connection } from "./connection";
import { CommandError } from "../shell";
import { createI18n } from "../i18n";
import type { AndroidDevice, IosDevice, PlatformDevice } from "./devices";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const i18n = createI18n("en");
const phone: AndroidDevice = { platform: "android", serial: "R58M123", model: "SM_A525F", state: "device" };
const iphone: IosDevice = {
  platform: "ios",
  udid: "00008110-AAA",
  name: "Ann's iPhone",
  model: "iPhone 15",
  product_type: "iPhone15,4",
  ios_version: "27.0",
  connection_type: "usb",
  paired: true,
  available: true,
};

function setup(list: PlatformDevice[] = [phone]) {
  const sh = new FakeShell("main", {
    list_devices: () => list,
    adb_status: () => ({ available: true }),
    connect_device: () => [1080, 2400],
    disconnect_device: () => null,
    cleanup_ios_media_session: () => null,
  });
  const toasts: { message: string; type: string }[] = [];
  const actions: string[][] = [];
  const frames: unknown[] = [];
  const fits: number[][] = [];
  let welcome = 0;
  const c = new Connection({
    shell: sh,
    store: new MemoryStore(),
    toast: (message, type = "error") => (toasts.push({ message, type }), toasts.length),
    actionToast: (message, fix) => actions.push([message, fix]),
    t: (k, v) => i18n.t(k, v),
    settings: () => ({ ...defaultStreamSettings(), adaptive: true, copilot: { enabled: false } }),
    resetPipeline: () => frames.push("reset"),
    onFrameMessage: (m) => frames.push(m),
    clearInputWarnings: () => {},
    fitWindow: (w, h) => fits.push([w, h]),
    welcomeWindow: () => welcome++,
    log: () => {},
  });
  return { sh, c, toasts, actions, frames, fits, welcome: () => welcome, list };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe("the device poll", () => {
  it("polls every 3 s without overlapping and keeps the last list on failure", async () => {
    const t = setup();
    let resolve: (v: unknown) => void = () => {};
    let calls = 0;
    t.sh.on("list_devices", () => {
      calls++;
      return calls === 1 ? [phone] : new Promise((r) => (resolve = r));
    });
    t.c.start();
    await flush();
    expect(t.c.state.devices).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3000);
    await vi.advanceTimersByTimeAsync(3000); // the second poll still runs: no third
    expect(calls).toBe(2);
    resolve([]);
    await flush();
    t.sh.on("list_devices", () => {
      throw new Error("adb exploded");
    });
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.toasts.at(-1)).toEqual({ message: "adb exploded", type: "error" });
    expect(t.c.state.devices).toEqual([]);
    t.c.stop();
  });

  it("is searching only until the first answer, an empty list or a failure", async () => {
    for (const answer of [() => [], () => Promise.reject(new Error("adb exploded"))]) {
      const t = setup();
      let release: () => void = () => {};
      t.sh.on("list_devices", () => new Promise<void>((r) => (release = r)).then(answer));
      const polled = t.c.refreshDevices();
      expect(t.c.state.searched).toBe(false);
      release();
      await polled;
      expect(t.c.state.searched).toBe(true);
      expect(t.c.state.devices).toEqual([]);
    }
  });

  it("asks the back end to clean up each listed iPhone", async () => {
    const t = setup([iphone]);
    await t.c.refreshDevices();
    expect(t.sh.calls.filter((c) => c.cmd === "cleanup_ios_media_session").map((c) => c.args)).toEqual([{ udid: iphone.udid }]);
  });
});

describe("connect and disconnect", () => {
  it("keeps a failure that asks for an action, with its fix, and shows any other as a plain toast", async () => {
    const t = setup();
    const actions = t.actions;
    t.sh.on("connect_device", () => {
      throw new CommandError("the server file is missing", "scrcpy-server-missing");
    });
    await t.c.connectToDevice(phone, defaultStreamSettings());
    expect(actions).toEqual([["Failed to connect: the server file is missing", i18n.t("fixes.scrcpyServerMissing")]]);
    t.sh.on("connect_device", () => {
      throw new CommandError("the server file is missing", "some-other-kind");
    });
    await t.c.connectToDevice(phone, defaultStreamSettings());
    expect(actions).toHaveLength(1);
    expect(t.toasts.at(-1)).toEqual({ message: "Failed to connect: the server file is missing", type: "error" });
  });

  it("connects an Android phone with five settings and shows the mirror", async () => {
    const t = setup();
    await t.c.connectToDevice(phone, { ...defaultStreamSettings(), adaptive: true, copilot: { x: 1 } });
    const call = t.sh.calls.find((c) => c.cmd === "connect_device")!;
    expect(call.args.serial).toBe("R58M123");
    expect(JSON.parse(JSON.stringify(call.args.onFrame))).toMatch(/^__CHANNEL__:\d+$/);
    expect(call.args.settings).toEqual({ max_size: 1024, max_fps: 60, video_bit_rate: 8_000_000, video_codec: "h264", audio: true });
    expect(t.c.state.screen).toBe("mirror");
    expect(t.c.state.connectedDevice).toBe(phone);
    expect(t.c.state.connectingSerial).toBeNull();
    expect(t.fits).toEqual([[1080, 2400]]);
  });

  it("shows a failed connect, but not a silent one", async () => {
    const t = setup();
    t.sh.on("connect_device", () => {
      throw new Error("adb: device offline");
    });
    await t.c.connectToDevice(phone, defaultStreamSettings());
    expect(t.toasts).toEqual([{ message: "Failed to connect: adb: device offline", type: "error" }]);
    await t.c.connectToDevice(phone, defaultStreamSettings(), true);
    expect(t.toasts).toHaveLength(1);
    expect(t.c.state.screen).toBe("welcome");
  });

  it("goes back to the list when the back end reports the end, ignoring old channels", async () => {
    const t = setup();
    await t.c.connectToDevice(phone, defaultStreamSettings());
    const first = t.sh.calls.find((c) => c.cmd === "connect_device")!.args.onFrame as { onmessage: (m: unknown) => void };
    await t.c.connectToDevice(phone, defaultStreamSettings());
    first.onmessage?.({ event: "disconnected", data: { reason: "old" } });
    expect(t.c.state.screen).toBe("mirror");
    const second = t.sh.calls.filter((c) => c.cmd === "connect_device")[1].args.onFrame as { onmessage: (m: unknown) => void };
    second.onmessage({ event: "disconnected", data: { reason: "socket closed" } });
    expect(t.c.state.screen).toBe("welcome");
    expect(t.c.state.connectedDevice).toBeNull();
    expect(t.toasts.at(-1)).toEqual({ message: "Device disconnected", type: "info" });
  });

  it("disconnects on request and sizes the window for the list", async () => {
    const t = setup();
    await t.c.connectToDevice(phone, defaultStreamSettings());
    await t.c.disconnect();
    expect(t.sh.calls.at(-1)!.cmd).toBe("disconnect_device");
    expect(t.c.state.screen).toBe("welcome");
    expect(t.welcome()).toBe(1);
  });

  it("disconnects 1.5 s after a connected phone leaves the list", async () => {
    const t = setup();
    await t.c.refreshDevices();
    await t.c.connectToDevice(phone, defaultStreamSettings());
    t.sh.on("list_devices", () => []);
    await t.c.refreshDevices();
    await vi.advanceTimersByTimeAsync(1499);
    expect(t.c.state.screen).toBe("mirror");
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(t.c.state.screen).toBe("welcome");
  });

  it("reconnects silently 800 ms after a settings change", async () => {
    const t = setup();
    await t.c.connectToDevice(phone, defaultStreamSettings());
    t.c.scheduleReconnect({ ...defaultStreamSettings(), max_size: 720 });
    t.c.scheduleReconnect({ ...defaultStreamSettings(), max_size: 480 });
    await vi.advanceTimersByTimeAsync(800);
    const connects = t.sh.calls.filter((c) => c.cmd === "connect_device");
    expect(connects).toHaveLength(2);
    expect((connects[1].args.settings as { max_size: number }).max_size).toBe(480);
  });

  it("ignores clicks while a connect runs", async () => {
    const t = setup();
    t.sh.on("connect_device", () => new Promise(() => {}));
    t.c.clickDevice(phone);
    t.c.clickDevice(phone);
    await flush();
    expect(t.sh.calls.filter((c) => c.cmd === "connect_device")).toHaveLength(1);
  });
});

describe("iPhones", () => {
  it("drops an input-mode reply that arrives after the session changed", async () => {
    const t = setup([iphone]);
    t.sh.on("connect_ios_device", () => ({ hid: true, port: "/dev/ttyACM0", input_available: true, screen: "airplay", input: "bridge" }));
    await t.c.connectToDevice(iphone, defaultStreamSettings());
    let answer: (v: unknown) => void = () => {};
    t.sh.on("set_ios_transport_modes", () => new Promise((r) => (answer = r)));
    const switched = t.c.setIosInputMode("tunnel");
    await flush();
    await t.c.disconnect();
    answer("tunnel");
    await switched;
    expect(t.c.state.inputViaTunnel).not.toBe(true);
    expect(t.toasts.map((x) => x.message)).not.toContain("iPhone input now goes through the USB tunnel");
  });

  it("connects with the modes of its version and reports a view-only session", async () => {
    const t = setup([iphone]);
    t.sh.on("connect_ios_device", () => ({ hid: false, screen: "airplay-fallback", input: "none" }));
    await t.c.connectToDevice({ ...iphone, ios_version: "26.1" }, defaultStreamSettings());
    const call = t.sh.calls.find((c) => c.cmd === "connect_ios_device")!;
    expect(call.args).toMatchObject({ udid: iphone.udid, screenMode: "airplay", inputMode: "bridge" });
    expect(t.c.state.viewOnly).toBe(true);
    expect(t.c.state.iosScreen).toBe("airplay");
    expect(t.toasts.map((x) => x.message)).toEqual([
      "Input bridge not found - iPhone view-only",
      "USB tunnel unavailable - using AirPlay instead",
      "USB tunnel input unavailable - this session is view-only",
    ]);
    expect(t.fits).toEqual([[390, 844]]);
  });

  it("opens the developer-mode dialog, counts down and enables", async () => {
    const t = setup([iphone]);
    t.sh.on("connect_ios_device", () => {
      throw new CommandError("Could not start the tunnel: developer mode is off on the device", "developer-mode-off");
    });
    t.sh.on("reveal_ios_developer_mode", () => null);
    t.sh.on("enable_ios_developer_mode", () => null);
    await t.c.connectToDevice(iphone, defaultStreamSettings());
    expect(t.toasts).toEqual([]);
    expect(t.c.state.iosDevModePrompt).toMatchObject({ stage: "ask", seconds: 10 });
    await vi.advanceTimersByTimeAsync(9000);
    expect(t.c.state.iosDevModePrompt).toMatchObject({ stage: "ask", seconds: 1 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.c.state.iosDevModePrompt).toMatchObject({ stage: "waiting" });
    expect(t.sh.calls.some((c) => c.cmd === "enable_ios_developer_mode")).toBe(true);
  });

  it("remembers a passcode error and opens at the manual stage next time", async () => {
    const t = setup([iphone]);
    t.sh.on("connect_ios_device", () => {
      throw new CommandError("developer mode is off on the device", "developer-mode-off");
    });
    t.sh.on("reveal_ios_developer_mode", () => null);
    t.sh.on("enable_ios_developer_mode", () => {
      throw new CommandError("refused: the device has a passcode set", "passcode-set");
    });
    await t.c.connectToDevice(iphone, defaultStreamSettings());
    await t.c.enableDeveloperMode();
    expect(t.c.state.iosDevModePrompt).toMatchObject({ stage: "manual", error: "refused: the device has a passcode set" });
    expect(t.c.state.iosDevModePrompt).toMatchObject({ passcode: true });
    t.c.cancelDevModePrompt();
    await t.c.connectToDevice(iphone, defaultStreamSettings());
    expect(t.c.state.iosDevModePrompt).toMatchObject({ stage: "manual", passcode: true });
  });

  // The dialog follows the failure's kind, never its words: the same text without
  // the kind is an ordinary failure, and another refusal leaves the manual stage
  // without the passcode hint.
  it("switches on the failure's kind, not its text", async () => {
    const cases = [
      { connect: new CommandError("x", "developer-mode-off"), dialog: true },
      { connect: new CommandError("developer mode is off on the device", null), dialog: false },
      { connect: new Error("developer mode is off on the device"), dialog: false },
      { connect: new CommandError("developer mode is off on the device", "device-error"), dialog: false },
    ];
    for (const { connect, dialog } of cases) {
      const t = setup([iphone]);
      t.sh.on("connect_ios_device", () => {
        throw connect;
      });
      t.sh.on("reveal_ios_developer_mode", () => null);
      await t.c.connectToDevice(iphone, defaultStreamSettings());
      expect(t.c.state.iosDevModePrompt?.stage ?? null, String(connect.message)).toBe(dialog ? "ask" : null);
      expect(t.toasts.length, String(connect.message)).toBe(dialog ? 0 : 1);
    }
    for (const [refusal, passcode] of [
      [new CommandError("the device has a passcode set, so it refuses the request from the host", "passcode-set"), true],
      [new CommandError("the device has a passcode set, so it refuses the request from the host", null), false],
    ] as const) {
      const t = setup([iphone]);
      t.sh.on("connect_ios_device", () => {
        throw new CommandError("developer mode is off on the device", "developer-mode-off");
      });
      t.sh.on("reveal_ios_developer_mode", () => null);
      t.sh.on("enable_ios_developer_mode", () => {
        throw refusal;
      });
      await t.c.connectToDevice(iphone, defaultStreamSettings());
      await t.c.enableDeveloperMode();
      expect(t.c.state.iosDevModePrompt).toMatchObject({ stage: "manual", passcode });
    }
  });
});

describe("events", () => {
  it("connects what an agent asks for, unless it is already connected", async () => {
    const t = setup();
    t.c.start();
    await flush();
    t.sh.deliver("mcp-connect-device", { platform: "android", serial: "R58M123" });
    await flush();
    expect(t.sh.calls.filter((c) => c.cmd === "connect_device")).toHaveLength(1);
    t.sh.deliver("mcp-connect-device", { platform: "android", serial: "R58M123" });
    await flush();
    expect(t.sh.calls.filter((c) => c.cmd === "connect_device")).toHaveLength(1);
    t.sh.deliver("mcp-connect-device", { platform: "windows", serial: "x" });
    t.c.stop();
  });

  it("shows image progress and its failures", async () => {
    const t = setup();
    t.c.start();
    t.sh.deliver("ios-image-progress", { stage: "downloading", got: 1, total: 3 });
    expect(t.c.pillText()).toBe("Downloading the developer image 33%");
    t.sh.deliver("ios-image-progress", { stage: "failed", error: "no space", code: "io" });
    expect(t.c.pillText()).toBeNull();
    expect(t.toasts.at(-1)!.message).toBe("Could not prepare the developer image: no space");
    t.sh.deliver("ios-image-progress", { stage: "failed", code: "developer-mode-off" });
    expect(t.toasts).toHaveLength(1);
    t.c.stop();
  });
});
