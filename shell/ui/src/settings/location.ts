// The settings window's location picker: a position typed as latitude and longitude,
// kept in local storage, sent to the phone of the live session, cleared again, shown
// on a map in the browser, and the phone's simulation state read back.
import { errorText, type Shell } from "../shell";
import { followAnswer } from "../open";
import { readLocationPick, STORAGE_KEYS, type KeyValueStore, type LatLon } from "./store";
import type { ToastType } from "../toast";

/// What `location_status` answers.
export interface LocationStatus {
  platform: "android" | "ios" | "none";
  supported: boolean;
  active: boolean;
  reason: string | null;
}

export type StatusView =
  | { kind: "unknown" }
  | { kind: "checking" }
  | { kind: "status"; status: LocationStatus }
  | { kind: "failed"; message: string };

export interface LocationState {
  /// The two fields as typed.
  latText: string;
  lonText: string;
  /// The typed position when it is one, else null.
  position: LatLon | null;
  status: StatusView;
  /// A set or clear is on its way.
  busy: boolean;
}

export interface LocationDeps {
  shell: Shell;
  store: KeyValueStore;
  toast: (message: string, type?: ToastType) => void;
  t: (key: string, vars?: Record<string, unknown>) => string;
}

/// A position as the phone takes it: finite, |lat| ≤ 90, |lon| ≤ 180.
export function isPosition(lat: number, lon: number): boolean {
  return Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180;
}

/// A typed number: decimal notation only, so "", "1e3", "0x10" or "12abc" are not.
function parseCoordinate(text: string): number | null {
  const s = text.trim();
  if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(s)) return null;
  return Number(s);
}

export function parsePosition(latText: string, lonText: string): LatLon | null {
  const lat = parseCoordinate(latText);
  const lon = parseCoordinate(lonText);
  if (lat === null || lon === null || !isPosition(lat, lon)) return null;
  return { lat, lon };
}

/// The map service for the interface language: the Chinese one uses Tencent's.
export function mapProvider(language: string): "tencent" | "google" {
  return language.startsWith("zh") ? "tencent" : "google";
}

/// The text key (and values) of the status line.
export function statusLine(view: StatusView): { key: string; vars?: Record<string, unknown> } | null {
  switch (view.kind) {
    case "unknown":
      return null;
    case "checking":
      return { key: "settings.locationChecking" };
    case "failed":
      return { key: "settings.locationUnsupported", vars: { reason: view.message } };
    case "status": {
      const s = view.status;
      if (s.platform === "none") return { key: "settings.locationNoDevice" };
      if (!s.supported) return { key: "settings.locationUnsupported", vars: { reason: s.reason ?? "" } };
      return { key: s.active ? "settings.locationActive" : "settings.locationIdle" };
    }
  }
}

function readStatus(v: unknown): LocationStatus | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if (o.platform !== "android" && o.platform !== "ios" && o.platform !== "none") return null;
  return {
    platform: o.platform,
    supported: o.supported === true,
    active: o.active === true,
    reason: typeof o.reason === "string" ? o.reason : null,
  };
}

export class LocationPicker {
  private state: LocationState;
  private subscribers = new Set<() => void>();
  /// Only the newest status question may write the line.
  private statusRound = 0;

  constructor(private readonly deps: LocationDeps) {
    const pick = readLocationPick(deps.store);
    this.state = {
      latText: String(pick.lat),
      lonText: String(pick.lon),
      position: pick,
      status: { kind: "unknown" },
      busy: false,
    };
  }

  get current(): LocationState {
    return this.state;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  /// A typed field; a valid position is kept for the next start.
  edit(field: "lat" | "lon", text: string) {
    const latText = field === "lat" ? text : this.state.latText;
    const lonText = field === "lon" ? text : this.state.lonText;
    const position = parsePosition(latText, lonText);
    if (position) this.deps.store.setItem(STORAGE_KEYS.locationPick, JSON.stringify(position));
    this.set({ latText, lonText, position });
  }

  /// Reads the phone's state again.
  async refresh() {
    const round = ++this.statusRound;
    this.set({ status: { kind: "checking" } });
    let status: StatusView;
    try {
      const s = readStatus(await this.deps.shell.invoke<unknown>("location_status"));
      status = s ? { kind: "status", status: s } : { kind: "failed", message: "unexpected answer" };
    } catch (e) {
      status = { kind: "failed", message: errorText(e) };
    }
    if (round === this.statusRound) this.set({ status });
  }

  async send() {
    const p = this.state.position;
    if (!p || this.state.busy) return;
    await this.act(() => this.deps.shell.invoke("location_set", { lat: p.lat, lon: p.lon }), "settings.locationSent");
  }

  async stop() {
    if (this.state.busy) return;
    await this.act(() => this.deps.shell.invoke("location_clear"), "settings.locationCleared");
  }

  async openMap(language: string) {
    const p = this.state.position;
    if (!p) return;
    try {
      const answer = await this.deps.shell.invoke("open_map_link", { lat: p.lat, lon: p.lon, provider: mapProvider(language) });
      followAnswer(answer, this.deps.shell.windowLabel);
    } catch (e) {
      this.deps.toast(errorText(e));
    }
  }

  private async act(call: () => Promise<unknown>, done: string) {
    this.set({ busy: true });
    try {
      await call();
      this.deps.toast(this.deps.t(done), "info");
    } catch (e) {
      this.deps.toast(errorText(e));
    } finally {
      this.set({ busy: false });
    }
    await this.refresh();
  }

  private set(patch: Partial<LocationState>) {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.subscribers]) fn();
  }
}
