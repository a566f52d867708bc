import { describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { CopilotSettings, copilotForm, withDefaultReply, withField, withText } from "./copilot";

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((res) => (resolve = res));
  return { promise, resolve };
}

function sectionWith(commands: Record<string, (a: Record<string, unknown>) => unknown>, start: unknown = {}) {
  const sh = new FakeShell("settings", commands);
  let copilot = start;
  const sent: Record<string, unknown>[] = [];
  const toasts: string[] = [];
  const s = new CopilotSettings({
    shell: sh,
    current: () => copilot,
    update: (c) => {
      sent.push(c);
      copilot = c;
    },
    toast: (m) => toasts.push(m),
  });
  return { sh, s, sent, toasts, now: () => copilot };
}

describe("copilot form", () => {
  it("shows the copilot's defaults for missing or odd fields", () => {
    expect(copilotForm(undefined)).toEqual({
      enabled: false,
      auto: true,
      opacity: 0.92,
      candidateCount: 3,
      relationship: "",
      judge: { provider: "openrouter", baseUrl: "", apiKey: "", model: "" },
      reply: { baseUrl: "", apiKey: "", model: "" },
      meOnRight: true,
      allFromOther: false,
    });
    const f = copilotForm({ judge: { provider: "Zen" }, candidate_count: 9, opacity: 3, screen: { me_on_right: false } });
    expect([f.judge.provider, f.candidateCount, f.opacity, f.meOnRight]).toEqual(["openrouter", 5, 0.92, false]);
    expect(copilotForm({ candidate_count: 0 }).candidateCount).toBe(1);
  });

  it("changes one field and keeps every other member", () => {
    const start = { screen: { top_crop: 0.2, me_on_right: true }, judge: { provider: "zen", api_key: "k" }, extra: 1 };
    expect(withField(start, ["screen", "me_on_right"], false)).toEqual({
      screen: { top_crop: 0.2, me_on_right: false },
      judge: { provider: "zen", api_key: "k" },
      extra: 1,
    });
    expect(withField(start, "enabled", true)).toMatchObject({ enabled: true, extra: 1, judge: { api_key: "k" } });
    expect(start.screen.me_on_right).toBe(true);
  });

  it("leaves a blank address or model out, so the default applies", () => {
    const start = { reply: { base_url: "https://a/v1", model: "m", api_key: "k" } };
    expect(withText(start, ["reply", "base_url"], "  ")).toEqual({ reply: { model: "m", api_key: "k" } });
    expect(withText(start, ["reply", "model"], " gpt-x ")).toEqual({ reply: { base_url: "https://a/v1", model: "gpt-x", api_key: "k" } });
    expect(withDefaultReply(start)).toEqual({ reply: { api_key: "k" } });
  });
});

describe("copilot section", () => {
  it("stores a key before it hands it on, and removes a blank one", async () => {
    const w = sectionWith({ "window:copilot_key_set": () => null, "window:copilot_key_delete": () => null }, { judge: { provider: "zen" } });
    expect(await w.s.setKey("judge", " sk-1 ")).toBe(true);
    expect(w.sh.calls).toEqual([{ cmd: "window:copilot_key_set", args: { route: "judge", key: "sk-1" } }]);
    expect(w.now()).toEqual({ judge: { provider: "zen", api_key: "sk-1" } });
    expect(await w.s.setKey("judge", "  ")).toBe(true);
    expect(w.sh.calls[1]).toEqual({ cmd: "window:copilot_key_delete", args: { route: "judge" } });
    expect(w.now()).toEqual({ judge: { provider: "zen", api_key: "" } });
  });

  it("sends nothing when the secret store refuses the key", async () => {
    const w = sectionWith({ "window:copilot_key_set": () => Promise.reject("the secret store is not available") });
    expect(await w.s.setKey("reply", "sk-2")).toBe(false);
    expect(w.sent).toEqual([]);
    expect(w.toasts).toEqual(["the secret store is not available"]);
    expect(w.s.notKept("reply")).toBe(true);
    expect(w.s.notKept("judge")).toBe(false);
  });

  it("says a key would not be kept while the store is unreachable, and keeps the fix on screen", async () => {
    const actions: string[][] = [];
    const sh = new FakeShell("settings", {
      "window:secret_store_status": () => ({ available: false, error: "no secret store: Cannot autolaunch D-Bus" }),
      "window:copilot_key_set": () => Promise.reject(new Error("no secret store: Cannot autolaunch D-Bus")),
    });
    const s = new CopilotSettings({
      shell: sh,
      current: () => ({}),
      update: () => {},
      toast: () => {},
      actionToast: (m, fix) => actions.push([m, fix]),
      t: (k) => k,
    });
    await s.checkStore();
    expect(s.keyState).toEqual({ judge: true, reply: true });
    expect(await s.setKey("judge", "sk-1")).toBe(false);
    expect(actions).toEqual([["no secret store: Cannot autolaunch D-Bus", "fixes.noSecretStore"]]);
    // The store comes back (a keyring unlocked): the next key is kept and the warning goes.
    sh.on("window:secret_store_status", () => ({ available: true, error: null }));
    sh.on("window:copilot_key_set", () => null);
    await s.checkStore();
    expect(await s.setKey("judge", "sk-1")).toBe(true);
    expect(s.keyState).toEqual({ judge: false, reply: false });
  });

  it("tests a route with the settings as they are, keys included", async () => {
    const w = sectionWith(
      { copilot_test_route: (a) => (a.route === "judge" ? "97%" : Promise.reject("the reply route has no API key")) },
      { judge: { api_key: "jk" } },
    );
    await w.s.test("judge");
    await w.s.test("reply");
    expect(w.sh.calls).toEqual([
      { cmd: "copilot_test_route", args: { config: { judge: { api_key: "jk" } }, route: "judge" } },
      { cmd: "copilot_test_route", args: { config: { judge: { api_key: "jk" } }, route: "reply" } },
    ]);
    expect(w.s.testState).toEqual({
      judge: { kind: "ok", detail: "97%" },
      reply: { kind: "failed", message: "the reply route has no API key" },
    });
  });

  it("sends an empty record when there are no settings yet, and shows only the newest test", async () => {
    const answers = [deferred<string>(), deferred<string>()];
    let n = 0;
    const w = sectionWith({ copilot_test_route: () => answers[n++].promise }, undefined);
    const older = w.s.test("reply");
    const newer = w.s.test("reply");
    expect(w.s.testState.reply).toEqual({ kind: "testing" });
    answers[1].resolve("收到");
    await newer;
    answers[0].resolve("old");
    await older;
    expect(w.s.testState.reply).toEqual({ kind: "ok", detail: "收到" });
    expect(w.sh.calls[0].args.config).toEqual({});
  });
});
