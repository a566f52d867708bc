// Screen recording formats: the web view decides which container it can write.
// Chromium writes WebM with VP9; WebKitGTK records only MP4 with H.264, so the
// console takes the first type the recorder accepts and names the file after it.

/// The types asked for, best first.
export const RECORDING_TYPES = ["video/webm;codecs=vp9", "video/webm;codecs=vp8", "video/mp4;codecs=avc1", "video/mp4"] as const;

export interface RecordingFormat {
  /// What the recorder is created with.
  mimeType: (typeof RECORDING_TYPES)[number];
  /// The type of the saved file.
  container: "video/webm" | "video/mp4";
  extension: ".webm" | ".mp4";
}

/// The first supported type, or none when the web view cannot record at all.
export function chooseRecordingFormat(isTypeSupported: (type: string) => boolean): RecordingFormat | null {
  for (const mimeType of RECORDING_TYPES) {
    let ok = false;
    try {
      ok = isTypeSupported(mimeType);
    } catch {
      ok = false;
    }
    if (!ok) continue;
    const webm = mimeType.startsWith("video/webm");
    return { mimeType, container: webm ? "video/webm" : "video/mp4", extension: webm ? ".webm" : ".mp4" };
  }
  return null;
}

/// The recording types of this page's MediaRecorder (none without one).
export function pageRecordingFormat(): RecordingFormat | null {
  if (typeof MediaRecorder === "undefined" || typeof MediaRecorder.isTypeSupported !== "function") return null;
  return chooseRecordingFormat((t) => MediaRecorder.isTypeSupported(t));
}
