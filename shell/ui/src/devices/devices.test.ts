import { describe, expect, it } from "vitest";
import { MemoryStore } from "../settings/store";
import {
  displayName,
  imagePill,
  iosModes,
  majorVersion,
  requestedDevice,
  shortSerial,
  shownDevices,
  stillListed,
  wifiAddress,
  type AndroidDevice,
  type IosDevice,
  type PlatformDevice,
} from "./devices";

const android = (serial: string, model: string, state = "device"): AndroidDevice => ({ platform: "android", serial, model, state });
const iphone = (udid: string, extra: Partial<IosDevice> = {}): IosDevice => ({
  platform: "ios",
  udid,
  name: "iPhone of Ann",
  model: "iPhone 15",
  product_type: "iPhone15,4",
  ios_version: "27.1",
  connection_type: "usb",
  paired: true,
  available: true,
  ...extra,
});

describe("the device list", () => {
  it("shows a phone listed by USB and Wi-Fi once, by USB, marked Wi-Fi available", () => {
    const shown = shownDevices([android("192.168.1.5:5555", "Pixel 8"), android("ABC123", "Pixel 8")]);
    expect(shown).toEqual([{ ...android("ABC123", "Pixel 8"), wifi_available: true }]);
  });

  it("hides the Wi-Fi entry of another phone of the same model", () => {
    const shown = shownDevices([android("USB1", "SM-A5"), android("10.0.0.9:5555", "SM-A5")]);
    expect(shown.map((d) => (d as AndroidDevice).serial)).toEqual(["USB1"]);
    expect((shown[0] as AndroidDevice).wifi_available).toBe(true);
  });

  it("keeps a phone only on Wi-Fi, drops phones not ready, puts iPhones last", () => {
    const list: PlatformDevice[] = [iphone("U1"), android("X", "A", "unauthorized"), android("10.0.0.2:5555", "B"), android("Y", "C")];
    const shown = shownDevices(list);
    expect(shown.map((d) => (d.platform === "ios" ? d.udid : d.serial))).toEqual(["10.0.0.2:5555", "Y", "U1"]);
    expect((shown[0] as AndroidDevice).wifi_available).toBe(true);
    expect((shown[1] as AndroidDevice).wifi_available).toBe(false);
  });

  it("names a device by nickname, else its own name", () => {
    const store = new MemoryStore({ device_nickname_Y: "Desk" });
    expect(displayName(android("Y", "C"), store)).toBe("Desk");
    expect(displayName(android("Z", "C"), store)).toBe("C");
    expect(displayName(iphone("U", { name: "" }), store)).toBe("iPhone 15");
    expect(displayName(iphone("U"), store)).toBe("iPhone of Ann");
  });

  it("shortens long serials", () => {
    expect(shortSerial("0123456789abcdef")).toBe("0123456789abcdef");
    expect(shortSerial("0123456789abcdefXYZ")).toBe("012345...fXYZ");
  });
});

describe("iPhone modes", () => {
  it.each([
    ["", {}, "airplay", "bridge"],
    ["", { ios_screen_mode: "tunnel", ios_input_mode: "tunnel" }, "tunnel", "tunnel"],
    ["27.0", {}, "tunnel", "tunnel"],
    ["27.0", { ios_screen_mode: "airplay", ios_input_mode: "bridge" }, "airplay", "bridge"],
    ["26.4", { ios_screen_mode: "tunnel", ios_input_mode: "tunnel" }, "airplay", "bridge"],
    ["beta", { ios_screen_mode: "tunnel" }, "airplay", "bridge"],
    ["30", {}, "tunnel", "tunnel"],
  ])("version %j with %j gives %s and %s", (version, stored, screen, input) => {
    expect(iosModes(version, new MemoryStore(stored))).toEqual({ screenMode: screen, inputMode: input });
  });

  it("reads the major version", () => {
    expect(majorVersion("18.2.1")).toBe(18);
    expect(majorVersion("x.1")).toBeNull();
    expect(majorVersion("")).toBeNull();
  });
});

describe("vanish watch", () => {
  it("needs a USB iPhone to be listed over USB", () => {
    const connected = iphone("U1");
    expect(stillListed(connected, [iphone("U1")])).toBe(true);
    expect(stillListed(connected, [iphone("U1", { connection_type: "network" })])).toBe(false);
    expect(stillListed(iphone("U1", { connection_type: "network" }), [iphone("U1", { connection_type: "usb" })])).toBe(true);
    expect(stillListed(android("S", "M"), [android("S", "M")])).toBe(true);
    expect(stillListed(android("S", "M"), [])).toBe(false);
  });
});

describe("agent connect requests", () => {
  it("use the listed entry or stand one in", () => {
    expect(requestedDevice("ios", "U9", [])).toMatchObject({ udid: "U9", name: "U9", ios_version: "", connection_type: "usb", paired: true });
    expect(requestedDevice("android", "S1", [])).toEqual({ platform: "android", serial: "S1", model: "S1", state: "device" });
    const listed = android("S1", "Pixel");
    expect(requestedDevice("android", "S1", [listed])).toBe(listed);
    expect(requestedDevice("windows", "x", [])).toBeNull();
  });
});

describe("small rules", () => {
  it("adds port 5555 only when none is typed", () => {
    expect(wifiAddress("192.168.1.100")).toBe("192.168.1.100:5555");
    expect(wifiAddress("192.168.1.100:7777")).toBe("192.168.1.100:7777");
  });

  it("words the developer-image pill", () => {
    expect(imagePill({ stage: "mounting" })).toEqual({ key: "iosImage.mounting" });
    expect(imagePill({ stage: "downloading", got: 50, total: 200 })).toEqual({ key: "iosImage.downloading", pct: 25 });
    expect(imagePill({ stage: "downloading", got: 999, total: 200 })).toEqual({ key: "iosImage.downloading", pct: 100 });
    expect(imagePill({ stage: "downloading", got: 5 })).toEqual({ key: "iosImage.preparing" });
    expect(imagePill({ stage: "checking" })).toEqual({ key: "iosImage.preparing" });
  });
});
