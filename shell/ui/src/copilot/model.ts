// The copilot panel's logic without React: the settings it reads, the outcome of an
// analysis turned into what the panel shows, the settled-picture detector that paces
// automatic analyses, and the API keys kept in the secret store.
import { errorText, type Shell } from "../shell";
import { errorKind } from "../failures";

export type Side = "me" | "other";
export interface Msg {
  from: Side;
  text: string;
}

export interface Analysis {
  literal_question: number | null;
  true_intent: string | null;
  true_intent_confidence: number | null;
  danger_level: number | null;
  danger_max: number | null;
  danger_confidence: number | null;
  should_reply_now: number | null;
  best_action: string | null;
  other_needs: string | null;
  tension_resolved: number | null;
}

export type OutcomeStatus = "no_chat" | "waiting" | "unchanged" | "ok" | "error";
export interface Outcome {
  status: OutcomeStatus;
  title: string | null;
  transcript: Msg[];
  analysis: Analysis | null;
  message: string | null;
}

export interface Candidate {
  text: string;
  score: number;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/// The console-side switches of the copilot settings (the rest travels as `config`).
export interface PanelSettings {
  enabled: boolean;
  auto: boolean;
  opacity: number;
  hasJudgeKey: boolean;
}

export function panelSettings(copilot: unknown): PanelSettings {
  const c = isObject(copilot) ? copilot : {};
  const judge = isObject(c.judge) ? c.judge : {};
  const opacity = typeof c.opacity === "number" && c.opacity > 0 && c.opacity <= 1 ? c.opacity : 0.92;
  return {
    enabled: c.enabled === true,
    auto: c.auto !== false,
    opacity,
    hasJudgeKey: typeof judge.api_key === "string" && judge.api_key.trim() !== "",
  };
}

/// What the panel shows about the last analysis.
export type View =
  | { kind: "idle" }
  | { kind: "reading" }
  | { kind: "watching" }
  | { kind: "manualHint" }
  | { kind: "noChat" }
  | { kind: "lastIsMine" }
  | { kind: "noJudge" }
  | { kind: "notConnected" }
  | { kind: "failed"; message: string }
  | { kind: "analysis"; analysis: Analysis };

/// An outcome of `copilot_analyze` as the panel shows it. "unchanged" keeps the
/// analysis the back end still holds for that chat.
export function viewOf(o: Outcome, hasJudgeKey: boolean): View {
  switch (o.status) {
    case "no_chat":
      return { kind: "noChat" };
    case "waiting":
      return { kind: "lastIsMine" };
    case "error":
      return { kind: "failed", message: o.message ?? "" };
    case "ok":
    case "unchanged":
      if (o.analysis) return { kind: "analysis", analysis: o.analysis };
      return hasJudgeKey ? { kind: "failed", message: "" } : { kind: "noJudge" };
    default:
      return { kind: "failed", message: String((o as { status?: unknown }).status) };
  }
}

/// A rejected call as the panel shows it.
export function viewOfError(e: unknown): View {
  return errorKind(e) === "not-connected" ? { kind: "notConnected" } : { kind: "failed", message: errorText(e) };
}

/// The danger level over its scale, whole numbers; none without a level.
export function dangerText(a: Analysis): { level: number; max: number } | null {
  if (a.danger_level === null) return null;
  return { level: Math.round(a.danger_level), max: Math.round(a.danger_max ?? 9) };
}

/// Whether the next message may carry substance (else: hold the line).
export function canBeSubstantive(a: Analysis): boolean | null {
  return a.should_reply_now === null ? null : a.should_reply_now >= 0.5;
}

/// Decides when the mirrored picture has settled after a change, so that an automatic
/// analysis runs once per new screen and not while it scrolls or animates. Fed with a
/// small sample of the picture and the time; the clock is passed in.
export class SettleDetector {
  private last: Uint8Array | null = null;
  private changedAt: number | null = null;
  private analysed: Uint8Array | null = null;

  constructor(
    /// How long the picture must stay the same before it counts as settled.
    private readonly quietMs = 1200,
    /// Mean absolute difference per sample value that counts as a change.
    private readonly threshold = 3,
  ) {}

  static difference(a: Uint8Array, b: Uint8Array): number {
    if (a.length !== b.length || a.length === 0) return Infinity;
    let sum = 0;
    for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
    return sum / a.length;
  }

  /// True once when the picture has been still for `quietMs` and differs from the one
  /// last analysed (the first picture counts as a change).
  feed(sample: Uint8Array, now: number): boolean {
    if (this.last === null || SettleDetector.difference(sample, this.last) > this.threshold) {
      this.last = sample;
      this.changedAt = now;
      return false;
    }
    if (this.changedAt === null || now - this.changedAt < this.quietMs) return false;
    if (this.analysed !== null && SettleDetector.difference(sample, this.analysed) <= this.threshold) return false;
    this.analysed = sample;
    return true;
  }

  /// Forget the analysed picture, so the next settled one is analysed again.
  reset() {
    this.analysed = null;
    this.changedAt = this.last === null ? null : this.changedAt;
  }
}

/// A grey, downscaled copy of the canvas (w x h values), or null when it cannot be read.
export function sampleCanvas(canvas: HTMLCanvasElement | null, w = 24, h = 48): Uint8Array | null {
  if (!canvas || canvas.width === 0 || canvas.height === 0) return null;
  const small = document.createElement("canvas");
  small.width = w;
  small.height = h;
  const ctx = small.getContext("2d", { willReadFrequently: true });
  if (!ctx) return null;
  try {
    ctx.drawImage(canvas, 0, 0, w, h);
    const px = ctx.getImageData(0, 0, w, h).data;
    const out = new Uint8Array(w * h);
    for (let i = 0; i < out.length; i++) out[i] = (px[i * 4] + px[i * 4 + 1] + px[i * 4 + 2]) / 3;
    return out;
  } catch {
    return null;
  }
}

export type KeyRoute = "judge" | "reply";
export const KEY_ROUTES: readonly KeyRoute[] = ["judge", "reply"];

/// The copilot settings with the stored keys laid in (a missing key leaves the route's
/// own, normally none since storage never holds one).
export function withKeys(copilot: unknown, keys: Partial<Record<KeyRoute, string | null>>): Record<string, unknown> {
  const c: Record<string, unknown> = isObject(copilot) ? { ...copilot } : {};
  for (const route of KEY_ROUTES) {
    const key = keys[route];
    if (typeof key !== "string") continue;
    c[route] = { ...(isObject(c[route]) ? c[route] : {}), api_key: key };
  }
  return c;
}

/// The two keys from the secret store; a route whose read fails counts as none.
export async function readKeys(shell: Shell): Promise<Record<KeyRoute, string | null>> {
  const out: Record<KeyRoute, string | null> = { judge: null, reply: null };
  for (const route of KEY_ROUTES) {
    try {
      const v = await shell.windowOp<string | null>("copilot_key_get", { route });
      out[route] = typeof v === "string" ? v : null;
    } catch {
      out[route] = null;
    }
  }
  return out;
}

/// Stores (or removes, when blank) a route's key.
export async function writeKey(shell: Shell, route: KeyRoute, key: string): Promise<void> {
  if (key.trim() === "") await shell.windowOp("copilot_key_delete", { route });
  else await shell.windowOp("copilot_key_set", { route, key });
}
