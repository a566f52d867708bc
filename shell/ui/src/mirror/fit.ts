// Sizes of the mirror: the canvas inside the video area, and the window around a
// video of a given size.

export const TITLE_BAR_HEIGHT = 38;
export const TEXT_BAR_HEIGHT = 44;
export const WELCOME_SIZE = { width: 380, height: 750 } as const;

export interface Size {
  width: number;
  height: number;
}

export function chromeHeight(textBarShown: boolean): number {
  return TITLE_BAR_HEIGHT + (textBarShown ? TEXT_BAR_HEIGHT : 0);
}

/// The window for a video of w × h under `chrome` px of bars, inside a work area
/// (logical pixels, window frame already taken off), or none when the monitor is
/// unknown. Computed twice so the second pass sees the first pass's chrome.
export function windowTarget(w: number, h: number, chrome: number | ((width: number) => number), work: Size | null): Size {
  const chromeFor = typeof chrome === "number" ? () => chrome : chrome;
  const first = targetOnce(w, h, chromeFor(0), work);
  return targetOnce(w, h, chromeFor(first.width), work);
}

function targetOnce(w: number, h: number, chrome: number, work: Size | null): Size {
  const ratio = w / h;
  const maxWidth = work ? Math.round(work.width * 0.97) : 860;
  const maxHeight = Math.max(240, (work ? Math.round(work.height * 0.97) : 860 + chrome) - chrome);
  let width: number;
  let height: number;
  if (ratio > 1) {
    width = Math.min(w, maxWidth);
    height = Math.round(width / ratio);
    if (height > maxHeight) {
      height = maxHeight;
      width = Math.round(height * ratio);
    }
  } else {
    height = Math.min(h, maxHeight);
    width = Math.round(height * ratio);
  }
  return { width: Math.max(280, width), height: height + chrome };
}

/// The canvas for a video inside an area of CSS pixels at device-pixel ratio r:
/// its pixel size and its style size (4 decimals).
export function canvasLayout(area: Size, video: Size, ratio = 1): { pixels: Size; style: { width: string; height: string } } {
  const r = ratio > 0 ? ratio : 1;
  const W = Math.max(1, Math.ceil(area.width * r));
  const H = Math.max(1, Math.ceil(area.height * r));
  let cw: number;
  let ch: number;
  if (W / video.width <= H / video.height) {
    cw = W;
    ch = Math.ceil((video.height * W) / video.width);
  } else {
    ch = H;
    cw = Math.ceil((video.width * H) / video.height);
  }
  cw = Math.max(1, cw);
  ch = Math.max(1, ch);
  if (Math.abs(cw - W) <= 2 && Math.abs(ch - H) <= 2) {
    cw = W;
    ch = H;
  }
  return { pixels: { width: cw, height: ch }, style: { width: (cw / r).toFixed(4) + "px", height: (ch / r).toFixed(4) + "px" } };
}

/// After the user resized the window to an inner W × (H + chrome): the video size
/// that keeps the picture's ratio, or none when nothing should change.
export function userResizeTarget(inner: Size, chrome: number, displayed: Size): Size | null {
  const W = inner.width;
  const H = inner.height - chrome;
  if (H < 200 || W < 240) return null;
  const ratio = displayed.width / displayed.height;
  if (Math.abs(W / H - ratio) < 0.01) return null;
  let vw: number;
  let vh: number;
  if (W / H > ratio) {
    vh = H;
    vw = Math.floor(H * ratio);
  } else {
    vw = W;
    vh = Math.floor(W / ratio);
  }
  return { width: Math.min(Math.max(vw, 280), W), height: Math.min(Math.max(vh, 240), H) };
}

/// Whether a new drawn size flips orientation against the device size.
export function isLandscape(s: Size): boolean {
  return s.width > s.height;
}

/// The part of a frame to draw: the configured size from the top-left corner when it
/// is set and fits, else the whole frame.
export function cropOf(configured: Size, frame: Size): Size {
  if (configured.width > 0 && configured.height > 0 && configured.width <= frame.width && configured.height <= frame.height)
    return configured;
  return frame;
}
