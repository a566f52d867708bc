// Adaptive stream quality: watches decoded frames per second and the decoder's queue
// and steps the Android stream along six tiers, each step a reconnect.
import type { StreamSettings } from "../settings/store";

export interface Tier {
  label: string;
  max_size: number;
  max_fps: number;
  video_bit_rate: number;
}

export const TIERS: readonly Tier[] = [
  { label: "Low", max_size: 720, max_fps: 30, video_bit_rate: 2_000_000 },
  { label: "Low+", max_size: 720, max_fps: 60, video_bit_rate: 4_000_000 },
  { label: "Medium", max_size: 1024, max_fps: 60, video_bit_rate: 8_000_000 },
  { label: "Medium+", max_size: 1280, max_fps: 60, video_bit_rate: 12_000_000 },
  { label: "High", max_size: 1920, max_fps: 60, video_bit_rate: 24_000_000 },
  { label: "Ultra", max_size: 1920, max_fps: 120, video_bit_rate: 32_000_000 },
];

export const ADAPTIVE = {
  tickMs: 1000,
  holdMs: 5000,
  downAfterMs: 2000,
  upAfterMs: 10_000,
  downRatio: 0.8,
  upRatio: 0.95,
  downQueue: 5,
  upQueue: 2,
  minFrames: 5,
} as const;

/// The tier whose bit rate is nearest the settings' rate; the lower one on a tie.
export function tierOf(settings: Pick<StreamSettings, "video_bit_rate">): number {
  let best = 0;
  for (let i = 1; i < TIERS.length; i++) {
    if (Math.abs(TIERS[i].video_bit_rate - settings.video_bit_rate) < Math.abs(TIERS[best].video_bit_rate - settings.video_bit_rate))
      best = i;
  }
  return best;
}

export interface AdaptiveMetrics {
  fps: number;
  queueSize: number;
  tierName: string;
  tierIndex: number;
}

/// What the controller reads of the decoder.
export interface DecoderView {
  state: string;
  decodeQueueSize?: number;
}

export class AdaptiveController {
  tierIndex = 2;
  metrics: AdaptiveMetrics | null = null;
  private frames = 0;
  private troubleSince: number | null = null;
  private headroomSince: number | null = null;
  private lastChange = 0;
  private stopped = false;
  private settings: StreamSettings;

  constructor(
    settings: StreamSettings,
    private readonly onStep: (settings: StreamSettings) => void,
    now: number,
  ) {
    this.settings = settings;
    this.reset(settings, now);
  }

  /// When enabled and whenever the settings object changes while enabled.
  reset(settings: StreamSettings, now: number) {
    this.settings = settings;
    this.stopped = false;
    this.tierIndex = tierOf(settings);
    this.troubleSince = null;
    this.headroomSince = null;
    this.lastChange = now;
    this.frames = 0;
  }

  frameReceived() {
    this.frames++;
  }

  /// Stops stepping until the next reset.
  disable() {
    this.stopped = true;
  }

  tick(now: number, decoder: DecoderView | null) {
    if (this.stopped || !decoder || decoder.state !== "configured") return;
    const fps = this.frames;
    this.frames = 0;
    if (fps === 0) return;
    const queue = decoder.decodeQueueSize ?? 0;
    const publish = () => {
      this.metrics = { fps, queueSize: queue, tierName: TIERS[this.tierIndex].label, tierIndex: this.tierIndex };
    };
    if (now - this.lastChange < ADAPTIVE.holdMs) {
      this.troubleSince = null;
      this.headroomSince = null;
      publish();
      return;
    }
    const ratio = this.settings.max_fps === 0 ? 1 : fps / this.settings.max_fps;
    publish();
    const counts = fps > ADAPTIVE.minFrames;
    const trouble = counts && (ratio < ADAPTIVE.downRatio || queue > ADAPTIVE.downQueue);
    const headroom = counts && ratio > ADAPTIVE.upRatio && queue < ADAPTIVE.upQueue;
    if (trouble) {
      this.headroomSince = null;
      if (this.troubleSince === null) this.troubleSince = now;
      else if (now - this.troubleSince > ADAPTIVE.downAfterMs && now - this.lastChange > ADAPTIVE.holdMs && this.tierIndex > 0)
        this.step(this.tierIndex - 1, now, "down");
    } else if (headroom) {
      this.troubleSince = null;
      if (this.headroomSince === null) this.headroomSince = now;
      else if (now - this.headroomSince > ADAPTIVE.upAfterMs && now - this.lastChange > ADAPTIVE.holdMs && this.tierIndex < TIERS.length - 1)
        this.step(this.tierIndex + 1, now, "up");
    } else {
      this.troubleSince = null;
      this.headroomSince = null;
    }
  }

  private step(index: number, now: number, dir: "up" | "down") {
    this.tierIndex = index;
    this.lastChange = now;
    if (dir === "down") this.troubleSince = null;
    else this.headroomSince = null;
    const t = TIERS[index];
    this.onStep({ ...this.settings, max_size: t.max_size, max_fps: t.max_fps, video_bit_rate: t.video_bit_rate });
  }
}
