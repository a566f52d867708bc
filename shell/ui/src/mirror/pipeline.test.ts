import { describe, expect, it } from "vitest";
import { VideoPipeline, type DecoderConfig, type DecoderLike, type FrameLike } from "./pipeline";

class FakeFrame implements FrameLike {
  closed = false;
  constructor(
    readonly displayWidth: number,
    readonly displayHeight: number,
    readonly tag: number,
    readonly all: FakeFrame[],
  ) {
    all.push(this);
  }
  clone() {
    return new FakeFrame(this.displayWidth, this.displayHeight, this.tag, this.all);
  }
  close() {
    if (this.closed) throw new Error("closed twice");
    this.closed = true;
  }
}

class FakeDecoder implements DecoderLike {
  state = "unconfigured";
  decoded: { type: string; timestamp: number; data: number[] }[] = [];
  constructor(
    private readonly output: (f: FrameLike) => void,
    readonly fail: (e: unknown) => void,
    private readonly frames: FakeFrame[],
  ) {}
  configure(_: DecoderConfig) {
    this.state = "configured";
  }
  decode(chunk: { type: "key" | "delta"; timestamp: number; data: Uint8Array }) {
    this.decoded.push({ type: chunk.type, timestamp: chunk.timestamp, data: [...chunk.data] });
    this.output(new FakeFrame(1080, 2400, chunk.timestamp, this.frames));
  }
  close() {
    this.state = "closed";
  }
  /// A standard decoder closes itself when it reports an error.
  breakDown() {
    this.state = "closed";
    this.fail(new Error("bad bitstream"));
  }
}

function setup(supported = true) {
  const frames: FakeFrame[] = [];
  const decoders: FakeDecoder[] = [];
  const paints: (() => void)[] = [];
  const drawn: { tag: number; crop: { width: number; height: number } }[] = [];
  const logs: string[] = [];
  const events: string[] = [];
  let canvas = { width: 300, height: 150 };
  const p = new VideoPipeline(
    {
      isConfigSupported: async () => supported,
      createDecoder: (out, err) => {
        const d = new FakeDecoder(out, err, frames);
        decoders.push(d);
        return d;
      },
      requestPaint: (fn) => paints.push(fn),
      cancelPaint: (h) => {
        paints[h - 1] = () => {};
      },
      draw: (f, crop) => {
        canvas = { ...crop };
        drawn.push({ tag: (f as FakeFrame).tag, crop });
        return true;
      },
      canvasSize: () => canvas,
      now: () => 1,
      log: (...a) => logs.push(a.join(" ")),
    },
    {
      frameReceived: () => events.push("frame"),
      codecFallback: (c) => events.push(`fallback ${c}`),
      unsupported: () => events.push("unsupported"),
      drawnSizeChanged: (s) => events.push(`size ${s.width}x${s.height}`),
      reset: () => events.push("reset"),
      disconnected: (r) => events.push(`disconnected ${r}`),
      lectrix: () => events.push("lectrix"),
    },
  );
  const runPaints = () => {
    const all = paints.splice(0);
    for (const fn of all) fn();
  };
  return { p, frames, decoders, paints, runPaints, drawn, logs, events };
}

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const config = (extra: Record<string, unknown> = {}) => ({ event: "config", data: { codec: "avc1.640028", description: b64([1, 2, 3]), ...extra } });
const packet = (key: boolean, ts: number, bytes = [ts & 255]) => ({ event: "packet", data: { key, data: b64(bytes), timestamp: ts } });

describe("the video pipeline", () => {
  it("decodes the first 60 queued packets in order and drops the 61st", async () => {
    const t = setup();
    const configured = t.p.config("avc1.640028", b64([1]));
    // Packets that arrive while the support check runs wait for the decoder.
    for (let i = 0; i < 61; i++) t.p.handle(packet(i === 0, i));
    await configured;
    expect(t.decoders).toHaveLength(1);
    expect(t.decoders[0].decoded.map((d) => d.timestamp)).toEqual([...Array(60).keys()]);
    expect(t.decoders[0].decoded[0].type).toBe("key");
  });

  it("paints only the newest frame per refresh and closes the others", async () => {
    const t = setup();
    t.p.handle(config());
    await Promise.resolve();
    await Promise.resolve();
    t.p.handle(packet(true, 1));
    t.p.handle(packet(false, 2));
    t.p.handle(packet(false, 3));
    expect(t.paints).toHaveLength(1);
    t.runPaints();
    expect(t.drawn.map((d) => d.tag)).toEqual([3]);
    expect(t.events.filter((e) => e === "frame")).toHaveLength(3);
    expect(t.events).toContain("size 1080x2400");
    // All frames but the kept copy are closed.
    expect(t.frames.filter((f) => !f.closed)).toHaveLength(1);
    expect(t.p.streamStarted).toBe(true);
  });

  it("drops deltas after a decoder error and rebuilds at the next key packet", async () => {
    const t = setup();
    await t.p.config("avc1.640028", b64([1]));
    t.p.handle(packet(true, 1));
    t.decoders[0].breakDown();
    t.p.handle(packet(false, 2));
    t.p.handle(packet(false, 3));
    expect(t.decoders).toHaveLength(1);
    t.p.handle(packet(true, 4));
    expect(t.decoders).toHaveLength(2);
    expect(t.decoders[1].decoded.map((d) => d.timestamp)).toEqual([4]);
    expect(t.logs).toContain("[video] resyncing at keyframe after decoder error");
  });

  it("falls back to H.264 when a configuration is not supported", async () => {
    const t = setup(false);
    await t.p.config("hvc1.1.6.L120.B0", b64([1]));
    expect(t.events).toContain("unsupported");
    expect(t.events).toContain("fallback h264");
    expect(t.decoders).toHaveLength(0);
  });

  it("crops to the configured size when it fits, else draws whole frames", async () => {
    const t = setup();
    t.p.handle(config({ width: 1000, height: 2000 }));
    await new Promise((r) => setTimeout(r, 0));
    t.p.handle(packet(true, 1));
    t.runPaints();
    expect(t.drawn.at(-1)!.crop).toEqual({ width: 1000, height: 2000 });
    t.p.handle(config());
    await new Promise((r) => setTimeout(r, 0));
    t.p.handle(packet(true, 2));
    t.runPaints();
    expect(t.drawn.at(-1)!.crop).toEqual({ width: 1080, height: 2400 });
  });

  it("resets on a new config, on disconnected, and ignores a stale support answer", async () => {
    const t = setup();
    const first = t.p.config("avc1.1", b64([1]));
    t.p.reset();
    await first;
    expect(t.decoders).toHaveLength(0);
    t.p.handle({ event: "disconnected", data: { reason: "stream ended" } });
    expect(t.events.at(-1)).toBe("disconnected stream ended");
    t.p.handle(JSON.stringify({ event: "lectrix", data: { host: "USB" } }));
    expect(t.events.at(-1)).toBe("lectrix");
  });

  it("repaints the kept frame on demand", async () => {
    const t = setup();
    expect(t.p.paintLatestFrame()).toBe(false);
    await t.p.config("avc1.1", b64([1]));
    t.p.handle(packet(true, 7));
    t.runPaints();
    expect(t.p.paintLatestFrame()).toBe(true);
    expect(t.drawn.at(-1)!.tag).toBe(7);
    expect(t.frames.filter((f) => !f.closed)).toHaveLength(1);
  });
});
