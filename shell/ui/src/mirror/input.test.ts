import { describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { decideKey, MirrorInput, pictureFraction, stampedName, type InputRecord, type SessionView } from "./input";
import { createI18n } from "../i18n";

const i18n = createI18n("en");

function setup(session: Partial<SessionView> = {}) {
  const sh = new FakeShell("main", {
    send_touch: () => null,
    send_scroll: () => null,
    send_text: () => null,
    send_key: () => null,
    press_button: () => null,
  });
  const toasts: string[] = [];
  const records: InputRecord[] = [];
  const view: SessionView = { connected: true, isIos: false, viewOnly: false, lectrixReady: false, inputViaTunnel: false, ...session };
  const input = new MirrorInput({
    shell: sh,
    session: () => view,
    toast: (m) => toasts.push(m),
    t: (k, v) => i18n.t(k, v),
    record: (r) => records.push(r),
  });
  return { sh, input, toasts, records, view };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("keys", () => {
  it.each([
    [{ key: "a", ctrlKey: false, metaKey: false }, { kind: "text", text: "a" }],
    [{ key: "é", ctrlKey: false, metaKey: false }, { kind: "text", text: "é" }],
    [{ key: "a", ctrlKey: false, metaKey: true }, { kind: "swallow" }],
    [{ key: "Enter", ctrlKey: false, metaKey: false }, { kind: "key", keycode: 66 }],
    [{ key: "Tab", ctrlKey: false, metaKey: false }, { kind: "key", keycode: 61 }],
    [{ key: "F5", ctrlKey: false, metaKey: false }, { kind: "swallow" }],
    [{ key: "Dead", ctrlKey: false, metaKey: false }, { kind: "ignore" }],
  ])("%j gives %j", (e, want) => {
    expect(decideKey(e, false, true)).toEqual(want);
  });

  it("does nothing during a composition", () => {
    expect(decideKey({ key: "a", ctrlKey: false, metaKey: false }, true, true)).toEqual({ kind: "ignore" });
  });

  it("sends a special key down then up, recorded once", async () => {
    const t = setup();
    t.input.key(67);
    await settle();
    expect(t.sh.calls.map((c) => c.args)).toEqual([
      { keycode: 67, action: "down" },
      { keycode: 67, action: "up" },
    ]);
    expect(t.records).toEqual([{ type: "key", keycode: 67, action: "down" }]);
  });
});

describe("pointer and wheel", () => {
  it("sends fractions of the picture", () => {
    const t = setup();
    const f = pictureFraction(150, 300, { left: 100, top: 100, width: 200, height: 400 });
    t.input.touch("down", f.x, f.y);
    expect(t.sh.calls[0]).toEqual({ cmd: "send_touch", args: { action: "down", x: 0.25, y: 0.5 } });
    t.input.scroll(0.5, 0.5, 120);
    t.input.scroll(0.5, 0.5, -3);
    expect(t.sh.calls.slice(1).map((c) => c.args.dy)).toEqual([-1, 1]);
  });

  it("sends nothing for a view-only iPhone", () => {
    const t = setup({ isIos: true, viewOnly: true });
    t.input.touch("down", 0.1, 0.1);
    t.input.pressButton("home");
    expect(t.sh.calls).toEqual([]);
  });
});

describe("text", () => {
  it("sends Enter alone for an empty text with Enter on", () => {
    const t = setup();
    t.input.sendText("", true);
    expect(t.sh.calls[0]).toEqual({ cmd: "send_text", args: { text: "", enter: true } });
  });

  it("warns once about non-ASCII text on the bridge, and still sends it", () => {
    const t = setup({ isIos: true });
    t.input.typeChar("é");
    t.input.typeChar("ü");
    expect(t.toasts).toHaveLength(1);
    expect(t.toasts[0]).toContain("Bridge keyboard types ASCII only");
    expect(t.sh.calls.map((c) => c.args.text)).toEqual(["é", "ü"]);
    t.input.clearWarnings();
    t.input.typeChar("ö");
    expect(t.toasts).toHaveLength(2);
  });

  it("allows text on a view-only iPhone once the Lectrix link is ready", () => {
    const t = setup({ isIos: true, viewOnly: true, lectrixReady: true });
    t.input.sendText("你好", false);
    expect(t.sh.calls).toHaveLength(1);
    expect(t.toasts).toEqual([]);
  });
});

describe("failures", () => {
  it("are shown once per connect on an iPhone and never on Android", async () => {
    const a = setup();
    a.sh.on("send_touch", () => {
      throw new Error("Not connected");
    });
    a.input.touch("down", 0, 0);
    await settle();
    expect(a.toasts).toEqual([]);
    const i = setup({ isIos: true });
    i.sh.on("send_touch", () => {
      throw new Error("bridge gone");
    });
    i.input.touch("down", 0, 0);
    i.input.touch("up", 0, 0);
    await settle();
    expect(i.toasts).toEqual(["iPhone input failed: bridge gone"]);
  });
});

describe("file names", () => {
  it("carry every field at full width", () => {
    expect(stampedName("recording-", new Date(2026, 0, 5, 9, 3, 7), ".webm")).toBe("recording-20260105-090307.webm");
    expect(stampedName("screenshot-", new Date(2026, 11, 16, 23, 59, 0), ".png")).toBe("screenshot-20261216-235900.png");
  });
});
