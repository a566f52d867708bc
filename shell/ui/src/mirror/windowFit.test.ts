import { afterEach, describe, expect, it, vi } from "vitest";
import type { Shell } from "../shell";
import { windowTarget } from "./fit";
import { WindowFit } from "./windowFit";

/// A window under a window manager, as GTK reports it: a size asked for reaches the
/// frame first and the web view's allocation some milliseconds later, so for a while
/// the outer size is new and the inner one old.
class LaggingWindow {
  static readonly FRAME = { width: 10, height: 56 };
  static readonly WORK = { x: 0, y: 0, width: 1440, height: 900 };
  outer: { width: number; height: number };
  inner: { width: number; height: number };
  position: { x: number; y: number };
  sizes: Array<{ width: number; height: number }> = [];

  constructor(inner: { width: number; height: number }, position: { x: number; y: number }) {
    this.inner = { ...inner };
    this.outer = this.framed(inner);
    this.position = { ...position };
  }

  private framed(s: { width: number; height: number }) {
    return { width: s.width + LaggingWindow.FRAME.width, height: s.height + LaggingWindow.FRAME.height };
  }

  shell(): Shell {
    const op = async (name: string, args: Record<string, unknown> = {}): Promise<unknown> => {
      switch (name) {
        case "current_monitor":
          return { work_area: LaggingWindow.WORK, scale_factor: 1 };
        case "window_metrics":
          return { outer: { ...this.outer }, inner: { ...this.inner }, position: { ...this.position }, scale_factor: 1 };
        case "set_window_size": {
          const size = { width: Number(args.width), height: Number(args.height) };
          this.sizes.push(size);
          setTimeout(() => (this.outer = this.framed(size)), 5);
          setTimeout(() => (this.inner = size), 60);
          return null;
        }
        case "set_window_position":
          this.position = { x: Number(args.x), y: Number(args.y) };
          return null;
        default:
          throw new Error(`no ${name}`);
      }
    };
    return { windowOp: op } as unknown as Shell;
  }
}

describe("window fit on a live window", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("two fits at once size the window by the rule and keep it on the monitor", async () => {
    vi.useFakeTimers();
    const chrome = 82;
    // The list's size, dragged mostly off the bottom right corner.
    const win = new LaggingWindow({ width: 380, height: 750 }, { x: 1250, y: 600 });
    const fit = new WindowFit(win.shell(), () => chrome, () => {});
    // The device's announced size, then the first decoded frame's while the window
    // takes the first.
    const first = fit.fit(1080, 2400);
    await vi.advanceTimersByTimeAsync(20);
    const second = fit.fit(540, 1200);
    await vi.advanceTimersByTimeAsync(5_000);
    await Promise.all([first, second]);

    const work = LaggingWindow.WORK;
    const want = windowTarget(1080, 2400, chrome, {
      width: work.width - LaggingWindow.FRAME.width,
      height: work.height - LaggingWindow.FRAME.height,
    });
    expect(win.inner).toEqual(want);
    // On the monitor, no further than needed: the right and bottom edges meet the work area's.
    expect(win.position.x + win.outer.width).toBe(work.x + work.width);
    expect(win.position.y + win.outer.height).toBe(work.y + work.height);
  });

  it("a resize by the user while a fit runs is left to the fit", async () => {
    vi.useFakeTimers();
    const win = new LaggingWindow({ width: 380, height: 750 }, { x: 100, y: 20 });
    const fit = new WindowFit(win.shell(), () => 38, () => {});
    const fitted = fit.fit(1080, 2400);
    const resized = fit.userResized({ width: 500, height: 600 }, { width: 1080, height: 2400 });
    await vi.advanceTimersByTimeAsync(5_000);
    await Promise.all([fitted, resized]);
    expect(win.sizes.every((s) => s.height !== 600)).toBe(true);
  });
});
