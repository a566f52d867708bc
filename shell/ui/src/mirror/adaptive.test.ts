import { describe, expect, it } from "vitest";
import { AdaptiveController, tierOf, TIERS } from "./adaptive";
import { defaultStreamSettings, type StreamSettings } from "../settings/store";

const decoder = (queue = 0) => ({ state: "configured", decodeQueueSize: queue });

/// Runs ticks one second apart with the given frames and queue per tick; returns the
/// tick numbers (from 1) at which a step happened, and the steps.
function run(start: StreamSettings, ticks: [frames: number, queue: number][], startAt = 0) {
  const steps: { at: number; settings: StreamSettings }[] = [];
  let now = startAt;
  let c: AdaptiveController;
  c = new AdaptiveController(start, (s) => {
    steps.push({ at: tickNo, settings: s });
    c.reset(s, now); // the settings change resets the controller at the new tier
  }, 0);
  let tickNo = 0;
  for (const [frames, queue] of ticks) {
    now += 1000;
    tickNo++;
    for (let i = 0; i < frames; i++) c.frameReceived();
    c.tick(now, decoder(queue));
  }
  return { steps, controller: c };
}

const at60 = { ...defaultStreamSettings(), max_fps: 60, video_bit_rate: 8_000_000 };

describe("tiers", () => {
  it("picks the nearest rate, the lower one on a tie", () => {
    expect(tierOf({ video_bit_rate: 8_000_000 })).toBe(2);
    expect(tierOf({ video_bit_rate: 10_000_000 })).toBe(2);
    expect(tierOf({ video_bit_rate: 3_000_000 })).toBe(0);
    expect(tierOf({ video_bit_rate: 100_000_000 })).toBe(5);
    expect(tierOf({ video_bit_rate: 0 })).toBe(0);
  });
});

describe("the adaptive controller", () => {
  it("steps down at the fourth slow tick after the hold", () => {
    // Ticks 1-5 fall within 5 s of the start; slow ticks from 6 on.
    const ticks: [number, number][] = [...Array(5).fill([60, 0]), ...Array(6).fill([45, 0])];
    const { steps } = run(at60, ticks);
    expect(steps[0].at).toBe(6 + 3);
    expect(steps[0].settings).toMatchObject({ max_size: 720, max_fps: 60, video_bit_rate: 4_000_000 });
  });

  it("steps down for a long decoder queue", () => {
    const ticks: [number, number][] = [...Array(5).fill([60, 0]), ...Array(5).fill([60, 6])];
    expect(run(at60, ticks).steps.map((s) => s.at)).toEqual([9]);
  });

  it("never steps for a still screen", () => {
    const ticks: [number, number][] = Array(40).fill([5, 9]);
    expect(run(at60, ticks).steps).toEqual([]);
  });

  it("steps up after more than 10 s of headroom", () => {
    const ticks: [number, number][] = Array(20).fill([60, 0]);
    const { steps } = run(at60, ticks);
    // The hold ends at 5 s, so headroom starts at tick 5 and must last more than
    // 10 s: tick 16.
    expect(steps.map((s) => s.at)).toEqual([16]);
    expect(steps[0].settings.video_bit_rate).toBe(12_000_000);
  });

  it("holds 5 s after a step and restarts its clocks", () => {
    const ticks: [number, number][] = [...Array(5).fill([60, 0]), ...Array(20).fill([20, 0])];
    const at = run(at60, ticks).steps.map((s) => s.at);
    expect(at[0]).toBe(9);
    // After the step at 9: ticks 10-13 are held (within 5 s), trouble begins at 14,
    // the next step once more than 2 s passed: 17.
    expect(at[1]).toBe(17);
  });

  it("never goes below tier 0 or above tier 5", () => {
    const low = { ...at60, max_fps: 30, video_bit_rate: 2_000_000 };
    expect(run(low, Array(30).fill([10, 9])).steps).toEqual([]);
    const top = { ...at60, max_fps: 120, video_bit_rate: 32_000_000 };
    expect(run(top, Array(30).fill([120, 0])).steps).toEqual([]);
    expect(TIERS).toHaveLength(6);
  });

  it("does nothing while stopped or without a configured decoder", () => {
    const steps: unknown[] = [];
    const c = new AdaptiveController(at60, (s) => steps.push(s), 0);
    c.disable();
    for (let t = 1; t < 30; t++) {
      for (let i = 0; i < 20; i++) c.frameReceived();
      c.tick(t * 1000, decoder());
    }
    const d = new AdaptiveController(at60, (s) => steps.push(s), 0);
    for (let t = 1; t < 30; t++) {
      for (let i = 0; i < 20; i++) d.frameReceived();
      d.tick(t * 1000, { state: "unconfigured" });
    }
    expect(steps).toEqual([]);
  });

  it("publishes its metrics", () => {
    const c = new AdaptiveController(at60, () => {}, 0);
    for (let i = 0; i < 33; i++) c.frameReceived();
    c.tick(1000, decoder(3));
    expect(c.metrics).toEqual({ fps: 33, queueSize: 3, tierName: "Medium", tierIndex: 2 });
  });
});
