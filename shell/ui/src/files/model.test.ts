import { describe, expect, it } from "vitest";
import {
  applyProgress,
  fraction,
  humanSize,
  nameOf,
  rootKey,
  settleTransfer,
  startTransfer,
  upOf,
  type FmProgress,
  type FsListing,
  type TransferRow,
} from "./model";

const event = (over: Partial<FmProgress>): FmProgress => ({
  id: "a",
  direction: "download",
  name: "a.jpg",
  transferred: 0,
  total: 0,
  state: "running",
  local_path: null,
  error: null,
  ...over,
});

const started = (): TransferRow[] =>
  startTransfer(startTransfer([], { id: "a", direction: "download", name: "a.jpg", purpose: "save" }), {
    id: "b",
    direction: "upload",
    name: "b.txt",
    purpose: "upload",
  });

describe("the transfer list", () => {
  it("follows the events of its own transfers to their end", () => {
    let rows = started();
    rows = applyProgress(rows, event({ transferred: 10, total: 100 }));
    expect(rows[0]).toMatchObject({ state: "running", transferred: 10, total: 100 });
    expect(fraction(rows[0])).toBeCloseTo(0.1);
    rows = applyProgress(rows, event({ transferred: 100, total: 100, state: "done", local_path: "/d/a.jpg" }));
    expect(rows[0]).toMatchObject({ state: "done", localPath: "/d/a.jpg" });
    expect(rows[1].state).toBe("running");
    // Another window's transfer is none of this page's business.
    expect(applyProgress(rows, event({ id: "zzz", state: "failed" }))).toEqual(rows);
  });

  it("keeps an ended row ended, whatever comes late", () => {
    const table: [FmProgress, TransferRow["state"]][] = [
      [event({ state: "cancelled", error: "cancelled" }), "cancelled"],
      [event({ state: "failed", error: "adb pull failed" }), "failed"],
    ];
    for (const [end, state] of table) {
      let rows = applyProgress(started(), end);
      rows = applyProgress(rows, event({ transferred: 50, total: 100 }));
      expect(rows[0].state).toBe(state);
      expect(rows[0].transferred).toBe(0);
      rows = settleTransfer(rows, "a", { ok: true, result: { name: "a.jpg", location: "android:/a.jpg", local_path: "/x", size: 1 } });
      expect(rows[0].state).toBe(state);
    }
  });

  it("is settled by the command's answer when no event came", () => {
    let rows = settleTransfer(started(), "a", { ok: false, error: "No device connected", kind: null });
    expect(rows[0]).toMatchObject({ state: "failed", error: "No device connected" });
    rows = settleTransfer(rows, "b", { ok: false, error: "cancelled", kind: "cancelled" });
    expect(rows[1].state).toBe("cancelled");
    // The kind decides, not the words: a failure that happens to read "cancelled" is one.
    rows = settleTransfer(started(), "b", { ok: false, error: "cancelled", kind: null });
    expect(rows[1].state).toBe("failed");
    rows = settleTransfer(started(), "b", {
      ok: true,
      result: { name: "b.txt", location: "android:/sdcard/b.txt", local_path: "/h/b.txt", size: 7 },
    });
    expect(rows[1]).toMatchObject({ state: "done", transferred: 7, total: 7 });
    expect(fraction(rows[1])).toBe(1);
  });

  it("restarting an id replaces its row", () => {
    const rows = startTransfer(started(), { id: "a", direction: "download", name: "again", purpose: "drag" });
    expect(rows.map((r) => r.name)).toEqual(["b.txt", "again"]);
  });
});

describe("the listing", () => {
  const listing = (parent: string | null): FsListing => ({
    platform: "android",
    device: "R58",
    location: "android:/sdcard/DCIM",
    path: "/sdcard/DCIM",
    parent,
    crumbs: [],
    roots: [],
    entries: [],
    truncated: 0,
    warnings: [],
  });

  it("goes up to the parent, and nowhere from a root or without a listing", () => {
    expect(upOf(listing("android:/sdcard"))).toBe("android:/sdcard");
    expect(upOf(listing(null))).toBeNull();
    expect(upOf(null)).toBeNull();
  });

  it("names roots, files and sizes", () => {
    expect(["sdcard", "system", "media"].map(rootKey)).toEqual(["files.rootSdcard", "files.rootSystem", "files.rootMedia"]);
    expect(nameOf("android:/sdcard/DCIM/a b.jpg")).toBe("a b.jpg");
    expect(nameOf("/home/u/x")).toBe("x");
    expect([0, 1023, 1024, 1536, 3 * 1024 * 1024, 1024 ** 3].map(humanSize)).toEqual([
      "0 B",
      "1023 B",
      "1.0 KB",
      "1.5 KB",
      "3.0 MB",
      "1.0 GB",
    ]);
  });
});
