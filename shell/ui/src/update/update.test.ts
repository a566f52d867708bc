import { describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { ToastStore } from "../toast";
import { percentOf, UpdateController, type InstallEvent } from "./update";
import type { Channel } from "../shell";

// The shell's updater as a fake: the check answers from `offer`, the installation
// replays `events` on the page's channel before it answers.
function world(opts: { offer?: unknown; checkFails?: string; events?: InstallEvent[]; installFails?: string; relaunchFails?: string } = {}) {
  const timers: { fn: () => void; ms: number }[] = [];
  const store = new ToastStore({ set: (fn, ms) => timers.push({ fn, ms }), clear: () => {} });
  const sh = new FakeShell("main");
  sh.on("window:update_check", async () => {
    if (opts.checkFails) throw new Error(opts.checkFails);
    return opts.offer ?? null;
  });
  sh.on("window:update_install", async (args) => {
    // The fake hands the channel itself, where the link would send its name.
    const c = args.onEvent as Channel<InstallEvent>;
    for (const e of opts.events ?? []) c?.onmessage?.(e);
    if (opts.installFails) throw new Error(opts.installFails);
    return null;
  });
  sh.on("window:relaunch", async () => {
    if (opts.relaunchFails) throw new Error(opts.relaunchFails);
    return null;
  });
  const logs: unknown[][] = [];
  const debugs: unknown[][] = [];
  const updates = new UpdateController({
    shell: sh,
    showToast: (m, type, d) => store.show(m, type, d),
    updateToast: (id, m, type) => store.update(id, m, type),
    dismissToast: (id) => store.dismiss(id),
    hasToast: (id) => store.has(id),
    t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k),
    log: (...a) => logs.push(a),
    debug: (...a) => debugs.push(a),
    setTimer: (fn, ms) => timers.push({ fn, ms }),
  });
  return { sh, store, updates, timers, logs, debugs };
}

const OFFER = { version: "1.2.0", currentVersion: "1.1.25", notes: "  Line one\nLine two  " };

describe("update check", () => {
  it("rounds the percent, and says 0 without a total", () => {
    expect(percentOf(0, 0)).toBe(0);
    expect(percentOf(500, 0)).toBe(0);
    expect(percentOf(1, 3)).toBe(33);
    expect(percentOf(2, 3)).toBe(67);
    expect(percentOf(3, 3)).toBe(100);
  });

  it("holds an offer and shows the prompt; Later forgets it", async () => {
    const w = world({ offer: OFFER });
    await w.updates.checkForUpdates(true);
    expect(w.updates.current.prompt).toEqual({ version: "1.2.0", currentVersion: "1.1.25", notes: "Line one\nLine two" });
    w.updates.dismissPrompt();
    expect(w.updates.current.prompt).toBeNull();
    await w.updates.installUpdate();
    expect(w.sh.calls.some((c) => c.cmd === "window:update_install")).toBe(false);
  });

  it("does nothing while a check runs", async () => {
    const w = world({ offer: null });
    const first = w.updates.checkForUpdates(true);
    expect(w.updates.current.checking).toBe(true);
    await w.updates.checkForUpdates(false);
    await first;
    expect(w.sh.calls.filter((c) => c.cmd === "window:update_check")).toHaveLength(1);
    expect(w.store.list()).toEqual([]);
    expect(w.updates.current.checking).toBe(false);
  });

  it("says once, without an error, that a build without an update server has no updates", async () => {
    const w = world({ checkFails: "must not be asked" });
    w.sh.on("window:update_status", () => ({ configured: false }));
    await w.updates.checkForUpdates(true);
    expect(w.store.list()).toEqual([]);
    expect(w.logs).toEqual([]);
    expect(w.debugs).toEqual([["[updater] updates are not configured for this build"]]);
    await w.updates.checkForUpdates(false);
    expect(w.store.list().map((t) => [t.message, t.type])).toEqual([["toasts.updatesNotConfigured", "info"]]);
    expect(w.sh.calls.some((c) => c.cmd === "window:update_check")).toBe(false);
    // A configured build asks the updater as before.
    w.sh.on("window:update_status", () => ({ configured: true }));
    w.sh.on("window:update_check", () => null);
    await w.updates.checkForUpdates(false);
    expect(w.sh.calls.filter((c) => c.cmd === "window:update_check")).toHaveLength(1);
  });

  it("is quiet when silent and speaks when asked", async () => {
    const none = world({ offer: null });
    await none.updates.checkForUpdates(true);
    expect(none.store.list()).toEqual([]);
    await none.updates.checkForUpdates(false);
    expect(none.store.list().map((t) => [t.message, t.type])).toEqual([["toasts.latestVersion", "info"]]);

    const failing = world({ checkFails: "updates are not configured" });
    await failing.updates.checkForUpdates(true);
    expect(failing.store.list()).toEqual([]);
    expect(failing.logs).toEqual([["[updater] update failed:", "updates are not configured"]]);
    await failing.updates.checkForUpdates(false);
    expect(failing.store.list()[0].message).toBe('toasts.updateFailed {"error":"updates are not configured"}');
    expect(failing.timers.at(-1)?.ms).toBe(30_000);
  });
});

describe("installation", () => {
  it("follows the progress in one toast and restarts", async () => {
    const w = world({
      offer: OFFER,
      events: [
        { event: "Started", data: { contentLength: 300 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Progress", data: { chunkLength: 101 } },
      ],
    });
    await w.updates.checkForUpdates(true);
    const seen: string[] = [];
    w.store.subscribe(() => seen.push(w.store.list()[0]?.message ?? ""));
    await w.updates.installUpdate();
    expect(seen).toContain('toasts.updateDownloading {"version":"1.2.0"}');
    expect(seen).toContain('toasts.updateProgress {"version":"1.2.0","percent":33}');
    expect(seen).toContain('toasts.updateProgress {"version":"1.2.0","percent":67}');
    expect(w.store.list().map((t) => t.message)).toEqual(["toasts.updateRestarting"]);
    const calls = w.sh.calls.filter((c) => c.cmd !== "window:update_status");
    expect(calls.map((c) => c.cmd)).toEqual(["window:update_check", "window:update_install", "window:relaunch"]);
    expect(calls[1].args.version).toBe("1.2.0");
    expect(w.updates.current).toEqual({ checking: false, updating: false, prompt: null });
  });

  it("shows 0 % throughout when no total is announced", async () => {
    const w = world({
      offer: OFFER,
      events: [
        { event: "Started", data: { contentLength: null } },
        { event: "Progress", data: { chunkLength: 4096 } },
        { event: "Progress", data: { chunkLength: 4096 } },
      ],
    });
    await w.updates.checkForUpdates(true);
    const seen = new Set<string>();
    w.store.subscribe(() => w.store.list().forEach((t) => seen.add(t.message)));
    await w.updates.installUpdate();
    expect([...seen].filter((m) => m.startsWith("toasts.updateProgress"))).toEqual([
      'toasts.updateProgress {"version":"1.2.0","percent":0}',
    ]);
  });

  it("turns the toast into the failure for 30 s", async () => {
    const w = world({ offer: OFFER, installFails: "the update's signature does not match its archive" });
    await w.updates.checkForUpdates(true);
    await w.updates.installUpdate();
    const [toast] = w.store.list();
    expect(toast.type).toBe("error");
    expect(toast.message).toBe(`toasts.updateFailed {"error":"the update's signature does not match its archive"}`);
    expect(w.timers.at(-1)?.ms).toBe(30_000);
    w.timers.at(-1)!.fn();
    expect(w.store.list()).toEqual([]);
    expect(w.updates.current.updating).toBe(false);
  });

  it("asks for a manual restart when the restart fails, for 8 s", async () => {
    const w = world({ offer: OFFER, relaunchFails: "cannot restart" });
    await w.updates.checkForUpdates(true);
    await w.updates.installUpdate();
    expect(w.store.list().map((t) => t.message)).toEqual(["toasts.updateInstalled"]);
    expect(w.timers.at(-1)?.ms).toBe(8_000);
    w.timers.at(-1)!.fn();
    expect(w.store.list()).toEqual([]);
  });
});
