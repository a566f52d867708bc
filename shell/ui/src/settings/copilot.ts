// The copilot's settings as the settings window edits them. They live as the
// `copilot` member of the stream settings; every edit replaces that member as a whole
// ("updateSetting"), keeping whatever it holds that this window does not show. The two
// API keys are written to the secret store first and then travel in the member, in
// memory only (local storage never holds them).
import { errorText, type Shell } from "../shell";
import { writeKey, type KeyRoute } from "../copilot/model";
import { ACTION_FIXES } from "../failures";

export const JUDGE_PROVIDERS = ["typesafe", "openrouter", "bocha", "vercel", "zen", "custom"] as const;
export type JudgeProvider = (typeof JUDGE_PROVIDERS)[number];

export const CANDIDATE_COUNTS = [1, 2, 3, 4, 5] as const;

/// What the section shows, with the defaults the copilot uses for missing fields.
export interface CopilotForm {
  enabled: boolean;
  auto: boolean;
  opacity: number;
  candidateCount: number;
  relationship: string;
  judge: { provider: JudgeProvider; baseUrl: string; apiKey: string; model: string };
  reply: { baseUrl: string; apiKey: string; model: string };
  meOnRight: boolean;
  allFromOther: boolean;
}

type Obj = Record<string, unknown>;

function isObject(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function copilotForm(copilot: unknown): CopilotForm {
  const c = isObject(copilot) ? copilot : {};
  const judge = isObject(c.judge) ? c.judge : {};
  const reply = isObject(c.reply) ? c.reply : {};
  const screen = isObject(c.screen) ? c.screen : {};
  // A provider that is no preset counts as the gateway, as the copilot reads it.
  const provider = JUDGE_PROVIDERS.find((p) => p === judge.provider) ?? "openrouter";
  const count = typeof c.candidate_count === "number" && Number.isInteger(c.candidate_count) ? c.candidate_count : 3;
  return {
    enabled: c.enabled === true,
    auto: c.auto !== false,
    opacity: typeof c.opacity === "number" && c.opacity > 0 && c.opacity <= 1 ? c.opacity : 0.92,
    candidateCount: Math.min(5, Math.max(1, count)),
    relationship: text(c.relationship),
    judge: { provider, baseUrl: text(judge.base_url), apiKey: text(judge.api_key), model: text(judge.model) },
    reply: { baseUrl: text(reply.base_url), apiKey: text(reply.api_key), model: text(reply.model) },
    meOnRight: screen.me_on_right !== false,
    allFromOther: screen.all_from_other === true,
  };
}

/// The member with one field replaced: a path of one or two names ("enabled",
/// ["judge", "model"]). Nothing else in it changes.
export function withField(copilot: unknown, path: string | readonly [string, string], value: unknown): Obj {
  const c: Obj = isObject(copilot) ? { ...copilot } : {};
  if (typeof path === "string") {
    c[path] = value;
    return c;
  }
  const [group, field] = path;
  c[group] = { ...(isObject(c[group]) ? (c[group] as Obj) : {}), [field]: value };
  return c;
}

/// The drafting route back on its default gateway and model (the fields left out,
/// so the copilot's own defaults apply); its key stays.
export function withDefaultReply(copilot: unknown): Obj {
  const c: Obj = isObject(copilot) ? { ...copilot } : {};
  const reply: Obj = isObject(c.reply) ? { ...c.reply } : {};
  delete reply.base_url;
  delete reply.model;
  c.reply = reply;
  return c;
}

/// A text field that is sent as typed, or left out when blank so that the default
/// applies (an empty reply address would otherwise be used as given).
export function withText(copilot: unknown, path: readonly [string, string], value: string): Obj {
  if (value.trim() !== "") return withField(copilot, path, value.trim());
  const c = withField(copilot, path, "");
  delete (c[path[0]] as Obj)[path[1]];
  return c;
}

export type RouteTest = { kind: "idle" } | { kind: "testing" } | { kind: "ok"; detail: string } | { kind: "failed"; message: string };

export interface CopilotDeps {
  shell: Shell;
  /// The current member, with its keys (the main window lays them in).
  current: () => unknown;
  /// Sends the new member as "updateSetting".
  update: (copilot: Obj) => void;
  toast: (message: string) => void;
  /// A key the store refused: the failure stays, with the fix named.
  actionToast?: (message: string, fix: string) => void;
  t?: (key: string) => string;
}

/// The section's actions that reach beyond the settings: the secret store and the
/// route tests.
export class CopilotSettings {
  private tests: Record<KeyRoute, RouteTest> = { judge: { kind: "idle" }, reply: { kind: "idle" } };
  private rounds: Record<KeyRoute, number> = { judge: 0, reply: 0 };
  private unkept: Record<KeyRoute, boolean> = { judge: false, reply: false };
  private storeError: string | null = null;
  private keys: Record<KeyRoute, boolean> = { judge: false, reply: false };
  private subscribers = new Set<() => void>();

  constructor(private readonly deps: CopilotDeps) {}

  get testState(): Record<KeyRoute, RouteTest> {
    return this.tests;
  }

  /// Per route: whether a key typed there would not be kept (the store refused it, or
  /// answers that it is not there).
  notKept(route: KeyRoute): boolean {
    return this.unkept[route] || this.storeError !== null;
  }

  /// Asks the window shell whether the secret store answers at all.
  async checkStore() {
    try {
      const s = await this.deps.shell.windowOp<{ available?: unknown; error?: unknown }>("secret_store_status");
      this.storeError = s && s.available === false ? (typeof s.error === "string" ? s.error : "") : null;
    } catch {
      this.storeError = null;
    }
    this.changed();
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  set(path: string | readonly [string, string], value: unknown) {
    this.deps.update(withField(this.deps.current(), path, value));
  }

  setText(path: readonly [string, string], value: string) {
    this.deps.update(withText(this.deps.current(), path, value));
  }

  useDefaultReply() {
    this.deps.update(withDefaultReply(this.deps.current()));
  }

  /// Stores the key (a blank one removes it), then hands it to the main window. When
  /// the store refuses, nothing is sent and the failure is shown: a key that would be
  /// gone after a restart must not look saved. Resolves to whether it was kept.
  async setKey(route: KeyRoute, key: string): Promise<boolean> {
    const trimmed = key.trim();
    try {
      await writeKey(this.deps.shell, route, trimmed);
    } catch (e) {
      // Every refusal of the store means the same to the user: this key is gone at
      // the next start.
      this.unkept = { ...this.unkept, [route]: true };
      this.changed();
      if (this.deps.actionToast && this.deps.t) this.deps.actionToast(errorText(e), this.deps.t(ACTION_FIXES["no-secret-store"]));
      else this.deps.toast(errorText(e));
      return false;
    }
    this.unkept = { ...this.unkept, [route]: false };
    if (trimmed !== "") this.storeError = null;
    this.changed();
    this.deps.update(withField(this.deps.current(), [route, "api_key"], trimmed));
    return true;
  }

  /// Tries the route with the settings as they are now; the newest test of a route
  /// writes its line.
  async test(route: KeyRoute) {
    const round = ++this.rounds[route];
    this.setTest(route, { kind: "testing" });
    const config = isObject(this.deps.current()) ? this.deps.current() : {};
    let result: RouteTest;
    try {
      const detail = await this.deps.shell.invoke<unknown>("copilot_test_route", { config, route });
      result = { kind: "ok", detail: typeof detail === "string" ? detail : JSON.stringify(detail) };
    } catch (e) {
      result = { kind: "failed", message: errorText(e) };
    }
    if (round === this.rounds[route]) this.setTest(route, result);
  }

  private setTest(route: KeyRoute, t: RouteTest) {
    this.tests = { ...this.tests, [route]: t };
    this.changed();
  }

  /// `notKept` of both routes, one object per change (a snapshot for React).
  get keyState(): Record<KeyRoute, boolean> {
    return this.keys;
  }

  private changed() {
    const next = { judge: this.notKept("judge"), reply: this.notKept("reply") };
    if (next.judge !== this.keys.judge || next.reply !== this.keys.reply) this.keys = next;
    for (const fn of [...this.subscribers]) fn();
  }
}
