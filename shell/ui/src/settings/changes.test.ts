import { describe, expect, it } from "vitest";
import { changeSetting, choosePreset, connectSettings } from "./changes";
import { defaultStreamSettings } from "./store";

const start = () => ({ settings: { ...defaultStreamSettings(), adaptive: true, copilot: { enabled: true } }, activePreset: "quality" });

describe("setting changes", () => {
  it("a stream key ends adaptive quality and the preset", () => {
    const next = changeSetting(start(), "max_fps", 30);
    expect(next.settings.max_fps).toBe(30);
    expect(next.settings.adaptive).toBe(false);
    expect(next.activePreset).toBe("");
  });

  it.each(["audio", "adaptive", "copilot"])("%s is a plain key that keeps the preset", (key) => {
    const next = changeSetting(start(), key, key === "copilot" ? { enabled: false } : false);
    expect(next.activePreset).toBe("quality");
    if (key !== "adaptive") expect(next.settings.adaptive).toBe(true);
  });

  it("a preset takes its values and keeps audio and copilot", () => {
    const before = start();
    before.settings.audio = false;
    const next = choosePreset(before, "performance")!;
    expect(next.settings).toEqual({
      max_size: 720,
      max_fps: 30,
      video_bit_rate: 2_000_000,
      video_codec: "h264",
      audio: false,
      adaptive: false,
      copilot: { enabled: true },
    });
    expect(next.activePreset).toBe("performance");
    expect(choosePreset(before, "ultra")).toBeNull();
  });

  it("a connect gets five fields", () => {
    expect(Object.keys(connectSettings(start().settings)).sort()).toEqual(
      ["audio", "max_fps", "max_size", "video_bit_rate", "video_codec"],
    );
  });
});
