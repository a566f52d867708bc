import { describe, expect, it } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { fetchStaged } from "./model";

const transfer = { name: "clip.mp4", location: "android:/sdcard/clip.mp4", local_path: null, size: 5 };
const b64 = (text: string) => btoa(text);

function staged(pieces: (() => unknown)[]) {
  let n = 0;
  return new FakeShell("file-manager", {
    fm_download_staged: () => transfer,
    fm_download_part: () => pieces[n++](),
    fm_cancel: () => null,
  });
}

describe("a copy saved through the browser", () => {
  it("reads the staged pieces in order up to the last one", async () => {
    const sh = staged([() => ({ data: b64("he"), total: 5, done: false }), () => ({ data: b64("llo"), total: 5, done: true })]);
    const got = await fetchStaged(sh, transfer.location, "t1");
    expect(got.transfer).toEqual(transfer);
    expect(await got.blob.text()).toBe("hello");
    expect(sh.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["fm_download_staged", { location: transfer.location, id: "t1" }],
      ["fm_download_part", { id: "t1", offset: 0 }],
      ["fm_download_part", { id: "t1", offset: 2 }],
    ]);
  });

  it.each([
    ["a piece that fails", () => Promise.reject(new Error("could not read the staged download: I/O error")), "could not read the staged download: I/O error"],
    ["an empty piece that is not the last", () => ({ data: "", total: 5, done: false }), "the copy of clip.mp4 ended early"],
  ])("drops the staged copy after %s", async (_, second, error) => {
    const sh = staged([() => ({ data: b64("he"), total: 5, done: false }), second]);
    await expect(fetchStaged(sh, transfer.location, "t2")).rejects.toThrow(error);
    expect(sh.calls.at(-1)).toEqual({ cmd: "fm_cancel", args: { id: "t2" } });
  });

  it("reads nothing when the copy itself fails", async () => {
    const sh = new FakeShell("file-manager", {
      fm_download_staged: () => {
        throw new Error("/sdcard/DCIM is a folder - open it and copy the files");
      },
    });
    await expect(fetchStaged(sh, "android:/sdcard/DCIM", "t3")).rejects.toThrow("is a folder");
    expect(sh.calls.map((c) => c.cmd)).toEqual(["fm_download_staged"]);
  });
});
