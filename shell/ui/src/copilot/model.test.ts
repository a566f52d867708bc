import { describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { CommandError } from "../shell";
import {
  canBeSubstantive,
  dangerText,
  panelSettings,
  readKeys,
  SettleDetector,
  viewOf,
  viewOfError,
  withKeys,
  writeKey,
  type Analysis,
  type Outcome,
} from "./model";

const none: Analysis = {
  literal_question: null,
  true_intent: null,
  true_intent_confidence: null,
  danger_level: null,
  danger_max: null,
  danger_confidence: null,
  should_reply_now: null,
  best_action: null,
  other_needs: null,
  tension_resolved: null,
};
const outcome = (status: Outcome["status"], analysis: Analysis | null = null, message: string | null = null): Outcome => ({
  status,
  title: null,
  transcript: [],
  analysis,
  message,
});

describe("panel status", () => {
  it("maps each outcome", () => {
    const a = { ...none, true_intent: "vent_anger" };
    expect(viewOf(outcome("no_chat"), true)).toEqual({ kind: "noChat" });
    expect(viewOf(outcome("waiting"), true)).toEqual({ kind: "lastIsMine" });
    expect(viewOf(outcome("error", null, "judge HTTP 401: bad"), true)).toEqual({ kind: "failed", message: "judge HTTP 401: bad" });
    expect(viewOf(outcome("ok", a), true)).toEqual({ kind: "analysis", analysis: a });
    expect(viewOf(outcome("unchanged", a), true)).toEqual({ kind: "analysis", analysis: a });
    expect(viewOf(outcome("ok"), false)).toEqual({ kind: "noJudge" });
    expect(viewOf(outcome("unchanged"), false)).toEqual({ kind: "noJudge" });
    expect(viewOfError(new CommandError("Not connected", "not-connected"))).toEqual({ kind: "notConnected" });
    // The kind decides, not the words.
    expect(viewOfError(new CommandError("Not connected"))).toEqual({ kind: "failed", message: "Not connected" });
    expect(viewOfError(new CommandError("OCR failed: x"))).toEqual({ kind: "failed", message: "OCR failed: x" });
  });

  it("reads danger and substance", () => {
    expect(dangerText({ ...none, danger_level: 6.4 })).toEqual({ level: 6, max: 9 });
    expect(dangerText({ ...none, danger_level: 3, danger_max: 4 })).toEqual({ level: 3, max: 4 });
    expect(dangerText(none)).toBeNull();
    expect(canBeSubstantive({ ...none, should_reply_now: 0.5 })).toBe(true);
    expect(canBeSubstantive({ ...none, should_reply_now: 0.49 })).toBe(false);
    expect(canBeSubstantive(none)).toBeNull();
  });

  it("reads the switches from the settings", () => {
    expect(panelSettings(undefined)).toEqual({ enabled: false, auto: true, opacity: 0.92, hasJudgeKey: false });
    expect(panelSettings({ enabled: true, auto: false, opacity: 0.5, judge: { api_key: " k " } })).toEqual({
      enabled: true,
      auto: false,
      opacity: 0.5,
      hasJudgeKey: true,
    });
    expect(panelSettings({ opacity: 7, judge: { api_key: "  " } }).opacity).toBe(0.92);
  });
});

describe("settled picture", () => {
  const pic = (v: number) => new Uint8Array(16).fill(v);

  it("fires once after the picture has been still, and again only for a new picture", () => {
    const d = new SettleDetector(1000, 3);
    expect(d.feed(pic(10), 0)).toBe(false);
    expect(d.feed(pic(11), 500)).toBe(false); // small noise is no change
    expect(d.feed(pic(10), 1000)).toBe(true);
    expect(d.feed(pic(10), 3000)).toBe(false); // the same picture is not analysed twice
    expect(d.feed(pic(80), 3100)).toBe(false); // a change...
    expect(d.feed(pic(90), 3500)).toBe(false); // ...still moving
    expect(d.feed(pic(90), 4000)).toBe(false);
    expect(d.feed(pic(90), 4500)).toBe(true);
    d.reset();
    expect(d.feed(pic(90), 4600)).toBe(true); // after a reset the same picture counts again
  });

  it("compares samples of one size only", () => {
    expect(SettleDetector.difference(pic(1), new Uint8Array(3))).toBe(Infinity);
    expect(SettleDetector.difference(pic(1), pic(4))).toBe(3);
  });
});

describe("keys", () => {
  it("are read from the store and laid into the settings", async () => {
    const s = new FakeShell("main", {
      "window:copilot_key_get": (a) => (a.route === "judge" ? "jk" : null),
    });
    const keys = await readKeys(s);
    expect(keys).toEqual({ judge: "jk", reply: null });
    expect(withKeys({ judge: { provider: "zen" }, reply: { api_key: "old" } }, keys)).toEqual({
      judge: { provider: "zen", api_key: "jk" },
      reply: { api_key: "old" },
    });
  });

  it("count as none when the store fails", async () => {
    const s = new FakeShell("main", {
      "window:copilot_key_get": () => {
        throw new Error("no secret store");
      },
    });
    expect(await readKeys(s)).toEqual({ judge: null, reply: null });
  });

  it("are removed when blank", async () => {
    const s = new FakeShell("main", { "window:copilot_key_set": () => null, "window:copilot_key_delete": () => null });
    await writeKey(s, "judge", "  ");
    await writeKey(s, "reply", "rk");
    expect(s.calls).toEqual([
      { cmd: "window:copilot_key_delete", args: { route: "judge" } },
      { cmd: "window:copilot_key_set", args: { route: "reply", key: "rk" } },
    ]);
  });
});
