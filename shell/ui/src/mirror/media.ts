// Browser media used by the mirror: the WebCodecs decoder, canvas painting, PNG
// capture, clipboard and downloads.
import type { DecoderConfig, DecoderLike, FrameLike, PipelineDeps } from "./pipeline";
import type { Size } from "./fit";
import { pageRecordingFormat } from "./recorder";

export function browserPipelineDeps(canvas: () => HTMLCanvasElement | null, log: (...a: unknown[]) => void): PipelineDeps {
  return {
    async isConfigSupported(config: DecoderConfig) {
      if (typeof VideoDecoder === "undefined") return false;
      const r = await VideoDecoder.isConfigSupported(config);
      return !!r.supported;
    },
    createDecoder(output, error) {
      const d = new VideoDecoder({ output: (f) => output(f as unknown as FrameLike), error: (e) => error(e) });
      return {
        get state() {
          return d.state;
        },
        get decodeQueueSize() {
          return d.decodeQueueSize;
        },
        configure: (c) => d.configure(c),
        decode: (chunk) => d.decode(new EncodedVideoChunk({ type: chunk.type, timestamp: chunk.timestamp, data: chunk.data })),
        close: () => d.close(),
      } satisfies DecoderLike;
    },
    requestPaint: (fn) => requestAnimationFrame(fn),
    cancelPaint: (h) => cancelAnimationFrame(h),
    draw(frame: FrameLike, crop: Size) {
      const c = canvas();
      if (!c) return false;
      if (c.width !== crop.width || c.height !== crop.height) {
        c.width = crop.width;
        c.height = crop.height;
      }
      const ctx = c.getContext("2d");
      if (!ctx) return false;
      ctx.drawImage(frame as unknown as CanvasImageSource, 0, 0, crop.width, crop.height, 0, 0, crop.width, crop.height);
      return true;
    },
    canvasSize() {
      const c = canvas();
      return c ? { width: c.width, height: c.height } : null;
    },
    now: () => performance.now(),
    log,
  };
}

/// The canvas as base64 PNG (no data-URL prefix), or none for an empty canvas.
export function canvasPng(canvas: HTMLCanvasElement | null): string | null {
  if (!canvas || canvas.width <= 0) return null;
  const url = canvas.toDataURL("image/png");
  const comma = url.indexOf(",");
  return comma >= 0 ? url.slice(comma + 1) : null;
}

export function base64ToBlob(b64: string, type: string): Blob {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type });
}

export async function blobToBase64(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) bin += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(bin);
}

/// Writes a PNG that is still being made to the clipboard. Call it from the user's
/// click, before anything is awaited: WebKit allows clipboard writes only during the
/// click's activation, and takes the picture's promise for later.
export function copyPngToClipboard(png: Promise<Blob>): Promise<void> {
  try {
    return navigator.clipboard.write([new ClipboardItem({ "image/png": png })]);
  } catch (e) {
    return Promise.reject(e);
  }
}

/// Offers a file through the browser's download path.
export function download(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

/// Configurations the facility probe asks the decoder about: the H.264 profiles
/// phones stream (baseline and high) and HEVC main.
export const PROBE_CODECS = {
  h264: ["avc1.42E01E", "avc1.640028"],
  h265: ["hvc1.1.6.L93.B0"],
} as const;

export interface MediaFacilities {
  h264: boolean;
  h265: boolean;
  /// The recorder's type, or none when the page cannot record.
  recorder: string | null;
  clipboard: boolean;
}

async function decodes(codecs: readonly string[], limitMs: number): Promise<boolean> {
  if (typeof VideoDecoder === "undefined") return false;
  const one = async (codec: string) => {
    try {
      return !!(await VideoDecoder.isConfigSupported({ codec })).supported;
    } catch {
      return false;
    }
  };
  const all = Promise.all(codecs.map(one)).then((r) => r.every(Boolean));
  const late = new Promise<boolean>((resolve) => setTimeout(() => resolve(false), limitMs));
  return Promise.race([all, late]);
}

/// What the page's web view offers of the media the mirror uses. The shell runs
/// it once in its native window and logs the answer.
export async function probeMediaFacilities(limitMs = 5000): Promise<MediaFacilities> {
  const [h264, h265] = await Promise.all([decodes(PROBE_CODECS.h264, limitMs), decodes(PROBE_CODECS.h265, limitMs)]);
  return {
    h264,
    h265,
    recorder: pageRecordingFormat()?.mimeType ?? null,
    clipboard: typeof ClipboardItem === "function" && typeof navigator.clipboard?.write === "function",
  };
}
