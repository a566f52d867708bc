import { describe, expect, it } from "vitest";
import { chooseRecordingFormat, RECORDING_TYPES } from "./recorder";
import { stampedName } from "./input";

const only = (...types: string[]) => (t: string) => types.includes(t);

describe("recording format", () => {
  it.each([
    ["Chromium: everything", only(...RECORDING_TYPES), "video/webm;codecs=vp9", "video/webm", ".webm"],
    ["WebKitGTK: MP4 only", only("video/mp4;codecs=avc1", "video/mp4"), "video/mp4;codecs=avc1", "video/mp4", ".mp4"],
    ["WebM without VP9", only("video/webm;codecs=vp8", "video/mp4"), "video/webm;codecs=vp8", "video/webm", ".webm"],
    ["plain MP4 only", only("video/mp4"), "video/mp4", "video/mp4", ".mp4"],
    ["VP9 and plain MP4", only("video/webm;codecs=vp9", "video/mp4"), "video/webm;codecs=vp9", "video/webm", ".webm"],
    ["unknown types are never asked", only("video/webm", "video/x-matroska"), null, null, null],
  ])("%s", (_name, supported, mimeType, container, extension) => {
    const f = chooseRecordingFormat(supported);
    expect(f?.mimeType ?? null).toBe(mimeType);
    expect(f?.container ?? null).toBe(container);
    expect(f?.extension ?? null).toBe(extension);
  });

  it("takes the first supported type of every combination, asked in order", () => {
    for (let mask = 0; mask < 1 << RECORDING_TYPES.length; mask++) {
      const supported = RECORDING_TYPES.filter((_, i) => mask & (1 << i));
      const asked: string[] = [];
      const f = chooseRecordingFormat((t) => {
        asked.push(t);
        return supported.includes(t as (typeof RECORDING_TYPES)[number]);
      });
      const want = supported[0] ?? null;
      expect(f?.mimeType ?? null).toBe(want);
      expect(asked).toEqual(RECORDING_TYPES.slice(0, want ? RECORDING_TYPES.indexOf(want) + 1 : RECORDING_TYPES.length));
      if (f) expect(f.extension).toBe(f.container === "video/webm" ? ".webm" : ".mp4");
    }
  });

  it("counts a type whose check throws as unsupported", () => {
    const f = chooseRecordingFormat((t) => {
      if (t.startsWith("video/webm")) throw new Error("not implemented");
      return true;
    });
    expect(f?.mimeType).toBe("video/mp4;codecs=avc1");
  });

  it("names the file after its container", () => {
    const when = new Date(2026, 0, 2, 3, 4, 5);
    const f = chooseRecordingFormat(only("video/mp4"))!;
    expect(stampedName("recording-", when, f.extension)).toBe("recording-20260102-030405.mp4");
    const g = chooseRecordingFormat(only("video/webm;codecs=vp9"))!;
    expect(stampedName("recording-", when, g.extension)).toBe("recording-20260102-030405.webm");
  });
});
