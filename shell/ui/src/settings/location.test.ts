import { describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { MemoryStore } from "./store";
import { LocationPicker, mapProvider, parsePosition, statusLine, type LocationStatus } from "./location";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function pickerWith(commands: Record<string, (a: Record<string, unknown>) => unknown>, store = new MemoryStore()) {
  const sh = new FakeShell("settings", commands);
  const toasts: [string, string | undefined][] = [];
  const picker = new LocationPicker({ shell: sh, store, toast: (m, type) => toasts.push([m, type]), t: (k) => k });
  return { sh, store, picker, toasts };
}

const none: LocationStatus = { platform: "none", supported: false, active: false, reason: "No device connected" };

describe("typed positions", () => {
  it.each([
    ["90", "-180", { lat: 90, lon: -180 }],
    [" 39.90733 ", "+116.39117", { lat: 39.90733, lon: 116.39117 }],
    ["-0.5", ".25", { lat: -0.5, lon: 0.25 }],
    ["90.5", "0", null],
    ["0", "180.0001", null],
    ["", "0", null],
    ["1e1", "0", null],
    ["0x10", "0", null],
    ["12abc", "0", null],
    ["NaN", "0", null],
    ["Infinity", "0", null],
  ])("%s, %s", (lat, lon, want) => {
    expect(parsePosition(lat, lon)).toEqual(want);
  });

  it("choose the map by language", () => {
    expect(mapProvider("zh")).toBe("tencent");
    expect(mapProvider("en")).toBe("google");
  });
});

describe("status line", () => {
  it.each([
    [{ kind: "unknown" } as const, null],
    [{ kind: "checking" } as const, "settings.locationChecking"],
    [{ kind: "status", status: none } as const, "settings.locationNoDevice"],
    [{ kind: "status", status: { platform: "android", supported: true, active: true, reason: null } } as const, "settings.locationActive"],
    [{ kind: "status", status: { platform: "ios", supported: true, active: false, reason: null } } as const, "settings.locationIdle"],
  ])("%j", (view, key) => {
    expect(statusLine(view)?.key ?? null).toBe(key);
  });

  it("names the reason when a position cannot be set", () => {
    const reason = "Android 12 (API 31) or newer is needed; this device reports API 30";
    expect(statusLine({ kind: "status", status: { platform: "android", supported: false, active: false, reason } })).toEqual({
      key: "settings.locationUnsupported",
      vars: { reason },
    });
    expect(statusLine({ kind: "failed", message: "adb went away" })).toEqual({
      key: "settings.locationUnsupported",
      vars: { reason: "adb went away" },
    });
  });
});

describe("location picker", () => {
  it("starts from the kept position, or the default when it does not parse", () => {
    expect(pickerWith({}, new MemoryStore({ location_pick: '{"lat":-33.9,"lon":18.4}' })).picker.current.position).toEqual({ lat: -33.9, lon: 18.4 });
    const d = pickerWith({}, new MemoryStore({ location_pick: "{" })).picker.current;
    expect([d.latText, d.lonText]).toEqual(["39.90733", "116.39117"]);
  });

  it("keeps a typed position only while it is one, and sends nothing for a wrong one", async () => {
    const w = pickerWith({ location_set: () => null, location_status: () => none });
    w.picker.edit("lat", "48.8566");
    w.picker.edit("lon", "2.3522");
    expect(JSON.parse(w.store.getItem("location_pick")!)).toEqual({ lat: 48.8566, lon: 2.3522 });
    w.picker.edit("lat", "91");
    expect(w.picker.current.position).toBeNull();
    expect(JSON.parse(w.store.getItem("location_pick")!)).toEqual({ lat: 48.8566, lon: 2.3522 });
    await w.picker.send();
    await w.picker.openMap("en");
    expect(w.sh.calls).toEqual([]);
  });

  it("sends the position, says so and reads the state back", async () => {
    const active: LocationStatus = { platform: "android", supported: true, active: true, reason: null };
    const w = pickerWith({ location_set: () => null, location_status: () => active });
    w.picker.edit("lat", "-12.5");
    await w.picker.send();
    expect(w.sh.calls).toEqual([
      { cmd: "location_set", args: { lat: -12.5, lon: 116.39117 } },
      { cmd: "location_status", args: {} },
    ]);
    expect(w.toasts).toEqual([["settings.locationSent", "info"]]);
    expect(w.picker.current.status).toEqual({ kind: "status", status: active });
    expect(w.picker.current.busy).toBe(false);
  });

  it("shows a refused set or clear as an error and still reads the state", async () => {
    const w = pickerWith({
      location_set: () => Promise.reject("No device connected"),
      location_clear: () => Promise.reject("the location session is no longer running"),
      location_status: () => none,
    });
    await w.picker.send();
    await w.picker.stop();
    expect(w.toasts).toEqual([
      ["No device connected", undefined],
      ["the location session is no longer running", undefined],
    ]);
    expect(w.sh.calls.map((c) => c.cmd)).toEqual(["location_set", "location_status", "location_clear", "location_status"]);
    expect(w.picker.current.status).toEqual({ kind: "status", status: none });
  });

  it("clears with a toast", async () => {
    const w = pickerWith({ location_clear: () => null, location_status: () => none });
    await w.picker.stop();
    expect(w.toasts).toEqual([["settings.locationCleared", "info"]]);
  });

  it("ignores a second press while one runs", async () => {
    const set = deferred<null>();
    const w = pickerWith({ location_set: () => set.promise, location_clear: () => null, location_status: () => none });
    const first = w.picker.send();
    expect(w.picker.current.busy).toBe(true);
    await w.picker.send();
    await w.picker.stop();
    set.resolve(null);
    await first;
    expect(w.sh.calls.map((c) => c.cmd)).toEqual(["location_set", "location_status"]);
  });

  it("lets only the newest status answer write the line", async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    const w = pickerWith({ location_status: () => answers[n++].promise });
    const older = w.picker.refresh();
    const newer = w.picker.refresh();
    expect(w.picker.current.status).toEqual({ kind: "checking" });
    const active: LocationStatus = { platform: "ios", supported: true, active: true, reason: null };
    answers[1].resolve(active);
    await newer;
    answers[0].resolve(none);
    await older;
    expect(w.picker.current.status).toEqual({ kind: "status", status: active });
  });

  it("shows a failed or odd status answer in the line", async () => {
    const w = pickerWith({ location_status: () => Promise.reject("the device did not report its API level (\"\")") });
    await w.picker.refresh();
    expect(w.picker.current.status).toEqual({ kind: "failed", message: 'the device did not report its API level ("")' });
    w.sh.on("location_status", () => ({ platform: "windows" }));
    await w.picker.refresh();
    expect(w.picker.current.status.kind).toBe("failed");
  });

  it("opens the map of the interface language and shows a refusal", async () => {
    const w = pickerWith({ open_map_link: () => null });
    await w.picker.openMap("zh");
    await w.picker.openMap("en");
    expect(w.sh.calls.map((c) => c.args)).toEqual([
      { lat: 39.90733, lon: 116.39117, provider: "tencent" },
      { lat: 39.90733, lon: 116.39117, provider: "google" },
    ]);
    w.sh.on("open_map_link", () => Promise.reject("only http and https addresses are opened"));
    await w.picker.openMap("en");
    expect(w.toasts).toEqual([["only http and https addresses are opened", undefined]]);
  });
});
