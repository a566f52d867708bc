// Device entries as the back end lists them, and the rules the welcome screen applies
// to them.
import { readNickname, STORAGE_KEYS, type KeyValueStore } from "../settings/store";

export interface AndroidDevice {
  platform: "android";
  serial: string;
  model: string;
  state: string;
  /// Added by the console: the same model is also reachable over Wi-Fi.
  wifi_available?: boolean;
}

export interface IosDevice {
  platform: "ios";
  udid: string;
  name: string;
  model: string;
  product_type: string;
  ios_version: string;
  connection_type: "usb" | "network" | "unknown" | string;
  paired: boolean;
  available: boolean;
  network_ip?: string;
}

export type PlatformDevice = AndroidDevice | IosDevice;

export interface AdbStatus {
  available: boolean;
  error?: string | null;
  [extra: string]: unknown;
}

export function deviceId(d: PlatformDevice): string {
  return d.platform === "ios" ? d.udid : d.serial;
}

/// A serial with a ":" is an address and port: the phone is reached over Wi-Fi.
export function isWifiSerial(serial: string): boolean {
  return serial.includes(":");
}

export function displayName(d: PlatformDevice, store: KeyValueStore): string {
  const nick = readNickname(store, deviceId(d));
  if (nick !== null) return nick;
  if (d.platform === "ios") return d.name || d.model;
  return d.model;
}

/// Long serials keep their first 6 and last 4 characters.
export function shortSerial(serial: string): string {
  return serial.length > 16 ? `${serial.slice(0, 6)}...${serial.slice(-4)}` : serial;
}

/// The number before the first "." of a version text, or none.
export function majorVersion(version: string | undefined | null): number | null {
  if (!version) return null;
  const head = version.split(".")[0];
  return /^[0-9]+$/.test(head) ? Number(head) : null;
}

/// The list shown: usable Android phones (without the Wi-Fi twin of a USB phone),
/// then every iPhone, each group in the back end's order.
export function shownDevices(list: readonly PlatformDevice[]): PlatformDevice[] {
  const android = list.filter((d): d is AndroidDevice => d.platform === "android" && d.state === "device");
  const wifiModels = new Set(android.filter((d) => isWifiSerial(d.serial)).map((d) => d.model));
  const usbModels = new Set(android.filter((d) => !isWifiSerial(d.serial)).map((d) => d.model));
  const kept = android
    .filter((d) => !(isWifiSerial(d.serial) && usbModels.has(d.model)))
    .map((d) => ({ ...d, wifi_available: wifiModels.has(d.model) }));
  const ios = list.filter((d): d is IosDevice => d.platform === "ios");
  return [...kept, ...ios];
}

export type ScreenMode = "airplay" | "tunnel";
export type InputMode = "bridge" | "tunnel";

/// The iPhone's screen and input modes from its version and the stored choices.
export function iosModes(version: string | undefined, store: KeyValueStore): { screenMode: ScreenMode; inputMode: InputMode } {
  const screen = store.getItem(STORAGE_KEYS.iosScreenMode);
  const input = store.getItem(STORAGE_KEYS.iosInputMode);
  if (!version) {
    return { screenMode: screen === "tunnel" ? "tunnel" : "airplay", inputMode: input === "tunnel" ? "tunnel" : "bridge" };
  }
  const major = majorVersion(version);
  if (major !== null && major >= 27) {
    return { screenMode: screen === "airplay" ? "airplay" : "tunnel", inputMode: input === "bridge" ? "bridge" : "tunnel" };
  }
  return { screenMode: "airplay", inputMode: "bridge" };
}

/// Whether the connected device is still in the list.
export function stillListed(connected: PlatformDevice, list: readonly PlatformDevice[]): boolean {
  if (connected.platform === "ios") {
    return list.some(
      (d) =>
        d.platform === "ios" &&
        d.udid === connected.udid &&
        (connected.connection_type !== "usb" || d.connection_type === "usb"),
    );
  }
  return list.some((d) => d.platform === "android" && d.serial === connected.serial);
}

/// The entry an agent's connect request stands for when the list lacks it.
export function requestedDevice(platform: string, id: string, list: readonly PlatformDevice[]): PlatformDevice | null {
  if (platform === "ios") {
    return (
      list.find((d) => d.platform === "ios" && d.udid === id) ?? {
        platform: "ios",
        udid: id,
        name: id,
        model: "",
        product_type: "",
        ios_version: "",
        connection_type: "usb",
        paired: true,
        available: true,
      }
    );
  }
  if (platform === "android") {
    return list.find((d) => d.platform === "android" && d.serial === id) ?? { platform: "android", serial: id, model: id, state: "device" };
  }
  return null;
}

/// The address a typed Wi-Fi target connects to: as typed with a port, else port 5555.
export function wifiAddress(typed: string): string {
  const t = typed.trim();
  return t.includes(":") ? t : `${t}:5555`;
}

/// The developer-image pill's text key and values for a progress event.
export function imagePill(p: { stage: string; got?: number; total?: number | null }): { key: string; pct?: number } {
  if (p.stage === "mounting") return { key: "iosImage.mounting" };
  if (p.stage === "downloading" && typeof p.total === "number" && p.total > 0) {
    const pct = Math.min(100, Math.floor(((p.got ?? 0) * 100) / p.total));
    return { key: "iosImage.downloading", pct };
  }
  return { key: "iosImage.preparing" };
}
