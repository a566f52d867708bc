import { describe, expect, it } from "vitest";
import { canvasLayout, chromeHeight, cropOf, userResizeTarget, windowTarget } from "./fit";

describe("window fit", () => {
  it("fits a tall phone video to a 1440 × 900 work area", () => {
    expect(windowTarget(1080, 2400, 82, { width: 1440, height: 900 })).toEqual({ width: 356, height: 873 });
  });

  it("uses 860 px bounds without a work area", () => {
    // Portrait: the largest height is 860 (+chrome −chrome).
    expect(windowTarget(1080, 2400, 38, null)).toEqual({ width: 387, height: 898 });
    // Landscape: width at most 860.
    expect(windowTarget(2400, 1080, 38, null)).toEqual({ width: 860, height: 387 + 38 });
  });

  it("keeps small videos at their size, at least 280 wide", () => {
    expect(windowTarget(200, 400, 38, { width: 1920, height: 1080 })).toEqual({ width: 280, height: 438 });
  });

  it("caps a landscape video by height too", () => {
    const t = windowTarget(1920, 1080, 38, { width: 3000, height: 500 });
    expect(t.height).toBe(Math.round(500 * 0.97));
    expect(t.width).toBe(Math.round((Math.round(500 * 0.97) - 38) * (1920 / 1080)));
  });

  it("runs twice with the chrome of the first result", () => {
    const seen: number[] = [];
    windowTarget(1080, 2400, (w) => (seen.push(w), 82), null);
    expect(seen[0]).toBe(0);
    expect(seen[1]).toBeGreaterThan(0);
  });

  it("knows the chrome heights", () => {
    expect(chromeHeight(false)).toBe(38);
    expect(chromeHeight(true)).toBe(82);
  });
});

describe("canvas layout", () => {
  it("fills the width when the area is relatively taller", () => {
    const l = canvasLayout({ width: 300, height: 800 }, { width: 1080, height: 2400 }, 2);
    expect(l.pixels).toEqual({ width: 600, height: Math.ceil((2400 * 600) / 1080) });
    expect(l.style.width).toBe("300.0000px");
  });

  it("fills the height when the area is relatively wider", () => {
    const l = canvasLayout({ width: 800, height: 300 }, { width: 1080, height: 2400 }, 1);
    expect(l.pixels).toEqual({ width: Math.ceil((1080 * 300) / 2400), height: 300 });
  });

  it("snaps to the area within 2 pixels", () => {
    const l = canvasLayout({ width: 360, height: 801 }, { width: 1080, height: 2400 }, 1);
    expect(l.pixels).toEqual({ width: 360, height: 801 });
  });

  it("never goes below one pixel", () => {
    expect(canvasLayout({ width: 0, height: 0 }, { width: 10, height: 10 }).pixels).toEqual({ width: 1, height: 1 });
  });
});

describe("user resize", () => {
  const displayed = { width: 1080, height: 2400 };
  it("leaves too small windows alone", () => {
    expect(userResizeTarget({ width: 239, height: 900 }, 38, displayed)).toBeNull();
    expect(userResizeTarget({ width: 400, height: 237 }, 38, displayed)).toBeNull();
  });

  it("leaves a window of the right ratio alone", () => {
    expect(userResizeTarget({ width: 360, height: 838 }, 38, displayed)).toBeNull();
  });

  it("narrows a window that is too wide", () => {
    expect(userResizeTarget({ width: 600, height: 838 }, 38, displayed)).toEqual({ width: 360, height: 800 });
  });

  it("lowers a window that is too tall", () => {
    expect(userResizeTarget({ width: 300, height: 1038 }, 38, displayed)).toEqual({ width: 300, height: 666 });
  });
});

describe("crop", () => {
  it("draws the configured size when it fits, else the whole frame", () => {
    expect(cropOf({ width: 1170, height: 2532 }, { width: 1184, height: 2544 })).toEqual({ width: 1170, height: 2532 });
    expect(cropOf({ width: 0, height: 0 }, { width: 100, height: 200 })).toEqual({ width: 100, height: 200 });
    expect(cropOf({ width: 300, height: 200 }, { width: 100, height: 200 })).toEqual({ width: 100, height: 200 });
  });
});
