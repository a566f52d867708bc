// Sizing the native main window around the video. The window shell answers these
// facilities where it has a window; everywhere else the calls fail and the window
// stays as it is.
import type { Shell } from "../shell";
import { userResizeTarget, windowTarget, type Size } from "./fit";

interface Monitor {
  work_area: { x: number; y: number; width: number; height: number };
  scale_factor?: number;
}

interface WindowMetrics {
  outer: Size;
  inner: Size;
  position: { x: number; y: number };
  scale_factor?: number;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export class WindowFit {
  /// Fits and resizes of our own, queued or running.
  private busy = 0;
  /// Our own fits and resizes run one after the other: one that reads the window's
  /// metrics while another's resize is under way sees the new frame around the old
  /// web view, takes the difference for the frame, and sizes the window too small and
  /// places it partly off the monitor.
  private queue: Promise<void> = Promise.resolve();

  /// True while a fit or resize of our own is queued or runs, so it is not taken for
  /// the user's.
  get fitting(): boolean {
    return this.busy > 0;
  }

  constructor(
    private readonly shell: Shell,
    private readonly chrome: () => number,
    private readonly log: (...a: unknown[]) => void = console.log,
  ) {}

  private async metrics(): Promise<WindowMetrics | null> {
    try {
      return await this.shell.windowOp<WindowMetrics>("window_metrics");
    } catch {
      return null;
    }
  }

  private serialized(step: () => Promise<void>): Promise<void> {
    this.busy++;
    const run = this.queue.then(step).finally(() => {
      this.busy--;
    });
    this.queue = run.catch(() => {});
    return run;
  }

  /// Sizes the window around a video of w × h and keeps it on its monitor.
  fit(w: number, h: number): Promise<void> {
    return this.serialized(() => this.fitNow(w, h));
  }

  private async fitNow(w: number, h: number) {
    let monitor: Monitor | null = null;
    try {
      monitor = await this.shell.windowOp<Monitor>("current_monitor");
    } catch {
      monitor = null;
    }
    const m = await this.metrics();
    const scale = monitor?.scale_factor || 1;
    let work: Size | null = null;
    let frame = { width: 0, height: 0 };
    if (monitor) {
      work = { width: monitor.work_area.width / scale, height: monitor.work_area.height / scale };
      if (m) {
        const ws = m.scale_factor || 1;
        frame = {
          width: Math.max(0, Math.round((m.outer.width - m.inner.width) / ws)),
          height: Math.max(0, Math.round((m.outer.height - m.inner.height) / ws)),
        };
        work = { width: work.width - frame.width, height: work.height - frame.height };
      }
    }
    const target = windowTarget(w, h, () => this.chrome(), work);
    await this.resize(target, w / h);
    if (monitor && m) {
      try {
        const wa = monitor.work_area;
        const ow = (target.width + frame.width) * scale;
        const oh = (target.height + frame.height) * scale;
        let x = Math.min(m.position.x, wa.x + wa.width - ow);
        let y = Math.min(m.position.y, wa.y + wa.height - oh);
        x = Math.max(x, wa.x);
        y = Math.max(y, wa.y);
        if (x !== m.position.x || y !== m.position.y) await this.shell.windowOp("set_window_position", { x, y });
      } catch {
        this.log("[fit] could not move the window back onto the monitor");
      }
    }
  }

  /// Sets the logical size, waits for the window to take it (at most 400 ms), then
  /// corrects the width to the picture's ratio.
  private async resize(target: Size, ratio: number) {
    try {
      const before = (await this.metrics())?.inner;
      await this.shell.windowOp("set_window_size", { width: target.width, height: target.height });
      let inner = before;
      for (let waited = 0; waited < 400; waited += 25) {
        await sleep(25);
        inner = (await this.metrics())?.inner;
        if (!before || !inner || inner.width !== before.width || inner.height !== before.height) break;
      }
      if (inner) {
        const f = inner.width;
        const g = inner.height - this.chrome();
        if (f > 0 && g > 0) {
          const width = Math.round(g * ratio);
          if (width !== f) await this.shell.windowOp("set_window_size", { width, height: target.height });
        }
      }
    } catch {
      this.log(`[fit] could not size the window to ${target.width}x${target.height}`);
    }
  }

  /// After the user resized the window (inner size in logical pixels).
  async userResized(inner: Size, displayed: Size) {
    if (this.fitting) return;
    const v = userResizeTarget(inner, this.chrome(), displayed);
    if (!v) return;
    await this.serialized(() => this.resize({ width: v.width, height: v.height + this.chrome() }, displayed.width / displayed.height));
  }

  async setSize(size: Size) {
    try {
      await this.shell.windowOp("set_window_size", { width: size.width, height: size.height });
    } catch {
      /* a window that cannot be sized keeps its size */
    }
  }
}
