// The mirror's video path: frame-channel messages in, the newest decoded frame
// painted once per display refresh.
import { cropOf, type Size } from "./fit";

/// What the pipeline needs of a decoded frame (a WebCodecs VideoFrame).
export interface FrameLike {
  displayWidth: number;
  displayHeight: number;
  clone(): FrameLike;
  close(): void;
}

/// What the pipeline needs of a decoder (a WebCodecs VideoDecoder).
export interface DecoderLike {
  readonly state: string;
  readonly decodeQueueSize?: number;
  configure(config: DecoderConfig): void;
  decode(chunk: { type: "key" | "delta"; timestamp: number; data: Uint8Array }): void;
  close(): void;
}

export interface DecoderConfig {
  codec: string;
  description: Uint8Array;
  optimizeForLatency: true;
}

export interface PipelineDeps {
  isConfigSupported(config: DecoderConfig): Promise<boolean>;
  createDecoder(output: (frame: FrameLike) => void, error: (e: unknown) => void): DecoderLike;
  requestPaint(fn: () => void): number;
  cancelPaint(handle: number): void;
  /// Draws the top-left `crop` of the frame onto the canvas, resized to `crop` first
  /// when it differs; false without a canvas.
  draw(frame: FrameLike, crop: Size): boolean;
  canvasSize(): Size | null;
  now(): number;
  log(...args: unknown[]): void;
}

export interface PipelineEvents {
  frameReceived?(): void;
  codecFallback?(codec: string): void;
  /// The configuration is not supported (the caller words the iPhone's warning).
  unsupported?(config: DecoderConfig): void;
  /// The drawn size changed from the canvas size.
  drawnSizeChanged?(size: Size): void;
  /// Every reset (a recording stops with it).
  reset?(): void;
  lectrix?(): void;
  disconnected?(reason: string): void;
}

export const MAX_QUEUED_PACKETS = 60;

export function base64Bytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

interface Packet {
  key: boolean;
  timestamp: number;
  data: Uint8Array;
}

export class VideoPipeline {
  decoder: DecoderLike | null = null;
  streamStarted = false;
  lastDecodeAt = -1;
  lastDrawAt = -1;
  configured: Size = { width: 0, height: 0 };
  private queue: Packet[] = [];
  private errored = false;
  private lastConfig: DecoderConfig | null = null;
  private kept: FrameLike | null = null;
  private pending: FrameLike | null = null;
  private paintHandle: number | null = null;
  /// Bumped by every reset: an answer of a support check for an older
  /// configuration builds nothing.
  private epoch = 0;

  constructor(
    private readonly deps: PipelineDeps,
    private readonly events: PipelineEvents = {},
  ) {}

  /// One frame-channel message: {"event": ..., "data": {...}} (or its JSON text).
  handle(message: unknown) {
    let m = message as { event?: string; data?: Record<string, unknown> };
    if (typeof message === "string") {
      try {
        m = JSON.parse(message);
      } catch {
        return;
      }
    }
    if (!m || typeof m !== "object") return;
    const d = (m.data ?? {}) as Record<string, unknown>;
    switch (m.event) {
      case "config":
        void this.config(String(d.codec ?? ""), String(d.description ?? ""), d.width as number | undefined, d.height as number | undefined);
        return;
      case "packet":
        this.packet(!!d.key, Number(d.timestamp ?? 0), String(d.data ?? ""));
        return;
      case "lectrix":
        this.events.lectrix?.();
        return;
      case "disconnected":
        this.reset();
        this.events.disconnected?.(String(d.reason ?? ""));
        return;
    }
  }

  reset() {
    this.epoch++;
    if (this.paintHandle !== null) this.deps.cancelPaint(this.paintHandle);
    this.paintHandle = null;
    this.pending?.close();
    this.pending = null;
    this.kept?.close();
    this.kept = null;
    if (this.decoder && this.decoder.state !== "closed") {
      try {
        this.decoder.close();
      } catch {
        /* already closing */
      }
    }
    this.decoder = null;
    this.queue = [];
    this.errored = false;
    this.lastConfig = null;
    this.streamStarted = false;
    this.events.reset?.();
  }

  async config(codec: string, descriptionB64: string, width?: number, height?: number) {
    this.reset();
    this.configured = typeof width === "number" && typeof height === "number" ? { width, height } : { width: 0, height: 0 };
    let description: Uint8Array;
    try {
      description = base64Bytes(descriptionB64);
    } catch {
      description = new Uint8Array();
    }
    this.deps.log("[video] config:", codec, description.length);
    const config: DecoderConfig = { codec, description, optimizeForLatency: true };
    this.lastConfig = config;
    const epoch = this.epoch;
    let supported = false;
    try {
      supported = await this.deps.isConfigSupported(config);
    } catch {
      supported = false;
    }
    if (epoch !== this.epoch) return;
    if (!supported) {
      this.events.unsupported?.(config);
      this.events.codecFallback?.("h264");
      return;
    }
    this.build();
    const queued = this.queue;
    this.queue = [];
    for (const p of queued) this.decodePacket(p);
  }

  packet(key: boolean, timestamp: number, dataB64: string) {
    let data: Uint8Array;
    try {
      data = base64Bytes(dataB64);
    } catch {
      return;
    }
    const p = { key, timestamp, data };
    if (!this.decoder) {
      if (this.queue.length < MAX_QUEUED_PACKETS) this.queue.push(p);
      return;
    }
    if (this.errored) {
      if (!key) return;
      this.errored = false;
      this.deps.log("[video] resyncing at keyframe after decoder error");
      if (this.decoder.state !== "closed") {
        try {
          this.decoder.close();
        } catch {
          /* already closed */
        }
      }
      this.build();
    }
    this.decodePacket(p);
  }

  /// Paints the kept frame again (screenshots and frame replies); false without a
  /// canvas or a frame.
  paintLatestFrame(): boolean {
    if (!this.kept || !this.deps.canvasSize()) return false;
    const copy = this.kept.clone();
    const ok = this.paint(copy);
    return ok;
  }

  get hasKeptFrame() {
    return this.kept !== null;
  }

  private build() {
    if (!this.lastConfig) return;
    const decoder = this.deps.createDecoder(
      (frame) => this.decoded(frame),
      (e) => {
        this.deps.log("Decoder error:", e);
        this.errored = true;
      },
    );
    decoder.configure(this.lastConfig);
    this.decoder = decoder;
  }

  private decodePacket(p: Packet) {
    const d = this.decoder;
    if (!d || d.state !== "configured") return;
    try {
      d.decode({ type: p.key ? "key" : "delta", timestamp: p.timestamp, data: p.data });
    } catch (e) {
      this.deps.log("Decoder error:", e);
      this.errored = true;
    }
  }

  private decoded(frame: FrameLike) {
    this.events.frameReceived?.();
    this.streamStarted = true;
    this.lastDecodeAt = this.deps.now();
    this.kept?.close();
    this.kept = frame.clone();
    this.pending?.close();
    this.pending = frame;
    if (this.paintHandle === null) {
      this.paintHandle = this.deps.requestPaint(() => {
        this.paintHandle = null;
        const f = this.pending;
        this.pending = null;
        if (f) this.paint(f);
      });
    }
  }

  /// Draws and closes the frame.
  private paint(frame: FrameLike): boolean {
    const canvas = this.deps.canvasSize();
    if (!canvas) {
      frame.close();
      return false;
    }
    const crop = cropOf(this.configured, { width: frame.displayWidth, height: frame.displayHeight });
    if (canvas.width !== crop.width || canvas.height !== crop.height) this.events.drawnSizeChanged?.(crop);
    const ok = this.deps.draw(frame, crop);
    if (ok) this.lastDrawAt = this.deps.now();
    frame.close();
    return ok;
  }
}
