// The file manager's logic without the page: the records the back end sends, the
// transfer list fed by "fm-progress", and the small helpers of the listing.
import type { Shell } from "../shell";
import { base64Bytes } from "../mirror/pipeline";

export type EntryKind = "dir" | "file" | "link" | "other";

export interface FsEntry {
  name: string;
  location: string;
  kind: EntryKind;
  size: number;
  modified: number | null;
}

export interface FsRoot {
  kind: string;
  label: string;
  location: string;
}

export interface FsCrumb {
  label: string;
  location: string;
  kind: string | null;
}

export interface FsListing {
  platform: "android" | "ios";
  device: string;
  location: string;
  path: string;
  parent: string | null;
  crumbs: FsCrumb[];
  roots: FsRoot[];
  entries: FsEntry[];
  truncated: number;
  warnings: string[];
}

export type TransferState = "running" | "done" | "failed" | "cancelled";

/// One "fm-progress" event.
export interface FmProgress {
  id: string;
  direction: "upload" | "download";
  name: string;
  transferred: number;
  total: number;
  state: TransferState;
  local_path: string | null;
  error: string | null;
}

/// What both copy commands answer.
export interface FmTransfer {
  name: string;
  location: string;
  local_path: string | null;
  size: number;
}

/// Why the console started a copy: to save it, to save it through the browser, to
/// drag it out afterwards, or an upload.
export type Purpose = "save" | "browser" | "drag" | "upload";

export interface TransferRow {
  id: string;
  direction: "upload" | "download";
  name: string;
  purpose: Purpose;
  transferred: number;
  total: number;
  state: TransferState;
  localPath: string | null;
  error: string | null;
}

export const PROGRESS_EVENT = "fm-progress";
export const DROP_EVENT = "files-dropped";

/// A new row, shown as running before the first event arrives.
export function startTransfer(
  rows: readonly TransferRow[],
  t: { id: string; direction: "upload" | "download"; name: string; purpose: Purpose },
): TransferRow[] {
  return [
    ...rows.filter((r) => r.id !== t.id),
    { ...t, transferred: 0, total: 0, state: "running", localPath: null, error: null },
  ];
}

/// Applies one event. A row that has ended stays ended: a late "running" event
/// cannot bring it back. Events of transfers this page did not start are ignored.
export function applyProgress(rows: readonly TransferRow[], e: FmProgress): TransferRow[] {
  return rows.map((r) => {
    if (r.id !== e.id) return r;
    if (r.state !== "running") return r;
    return {
      ...r,
      transferred: e.transferred,
      total: e.total,
      state: e.state,
      localPath: e.local_path ?? r.localPath,
      error: e.error ?? null,
    };
  });
}

/// The command's own answer ends the row too: a failure before the copy started
/// sends no event.
export function settleTransfer(
  rows: readonly TransferRow[],
  id: string,
  outcome: { ok: true; result: FmTransfer } | { ok: false; error: string; kind: string | null },
): TransferRow[] {
  return rows.map((r) => {
    if (r.id !== id || r.state !== "running") return r;
    if (outcome.ok) {
      const size = outcome.result.size;
      return { ...r, state: "done", transferred: size, total: size, localPath: outcome.result.local_path };
    }
    return { ...r, state: outcome.kind === "cancelled" ? "cancelled" : "failed", error: outcome.error };
  });
}

/// One piece of a copy the shell staged for the page.
interface StagedPiece {
  data: string;
  total: number;
  done: boolean;
}

/// A phone file for the browser to save: the shell copies it into a private folder
/// under `id` (with the usual progress events), the page reads it back piece by piece.
/// A read that fails tells the shell to drop what it staged.
export async function fetchStaged(shell: Shell, location: string, id: string): Promise<{ transfer: FmTransfer; blob: Blob }> {
  const transfer = await shell.invoke<FmTransfer>("fm_download_staged", { location, id });
  const parts: Uint8Array<ArrayBuffer>[] = [];
  let offset = 0;
  try {
    for (;;) {
      const piece = await shell.invoke<StagedPiece>("fm_download_part", { id, offset });
      const bytes = base64Bytes(String(piece?.data ?? "")) as Uint8Array<ArrayBuffer>;
      parts.push(bytes);
      offset += bytes.length;
      if (piece?.done === true) break;
      // A piece that brings nothing would be asked for again and again.
      if (bytes.length === 0) throw new Error(`the copy of ${transfer.name} ended early`);
    }
  } catch (e) {
    shell.invoke("fm_cancel", { id }).catch(() => {});
    throw e;
  }
  return { transfer, blob: new Blob(parts) };
}

/// The folder and the file name of a local path ("/a/b/c.txt" → "/a/b", "c.txt").
export function splitLocal(path: string): { folder: string; file: string } {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut < 0) return { folder: "", file: path };
  return { folder: cut === 0 ? path.slice(0, 1) : path.slice(0, cut), file: path.slice(cut + 1) };
}

/// The size of one piece of a file the page sends over the link itself.
export const UPLOAD_PIECE = 4 * 1024 * 1024;

/// The byte ranges a file of `size` bytes goes in; one empty piece for an empty file.
export function pieces(size: number, piece = UPLOAD_PIECE): { offset: number; end: number }[] {
  const out: { offset: number; end: number }[] = [];
  for (let offset = 0; offset < size; offset += piece) out.push({ offset, end: Math.min(size, offset + piece) });
  return out.length > 0 ? out : [{ offset: 0, end: 0 }];
}

/// 0 to 1; an unknown total shows as empty until the end.
export function fraction(r: TransferRow): number {
  if (r.state === "done") return 1;
  if (r.total <= 0) return 0;
  return Math.min(1, r.transferred / r.total);
}

/// "1023 B", "1.2 KB", "3.4 MB", "1.0 GB".
export function humanSize(bytes: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${bytes} B` : `${v.toFixed(1)} ${units[u]}`;
}

/// "2024-05-01 13:45" in local time; empty when unknown.
export function formatModified(seconds: number | null): string {
  if (seconds === null) return "";
  const d = new Date(seconds * 1000);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/// The text key of a root's label, by its kind.
export function rootKey(kind: string): string {
  switch (kind) {
    case "sdcard":
      return "files.rootSdcard";
    case "system":
      return "files.rootSystem";
    default:
      return "files.rootMedia";
  }
}

/// The name a phone location ends in.
export function nameOf(location: string): string {
  const slash = location.lastIndexOf("/");
  return slash < 0 ? location : location.slice(slash + 1);
}

/// Where a listing's "Up" goes; null at a root.
export function upOf(listing: FsListing | null): string | null {
  return listing?.parent ?? null;
}
