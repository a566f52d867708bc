// The file manager: browse the live phone's folders, copy files both ways with
// progress and cancel, and drag a phone file out of the window.
import { useCallback, useEffect, useRef, useState, type DragEvent } from "react";
import { useTranslation } from "react-i18next";
import { errorText, type Shell } from "../shell";
import { STORAGE_KEYS, type KeyValueStore } from "../settings/store";
import { showToast } from "../toast";
import { errorKind } from "../failures";
import { hasDialogs, hasDisplay } from "../open";
import { blobToBase64, download as browserDownload } from "../mirror/media";
import { Dialog, PathText } from "../components/ui";
import {
  applyProgress,
  DROP_EVENT,
  fetchStaged,
  formatModified,
  fraction,
  humanSize,
  nameOf,
  pieces,
  PROGRESS_EVENT,
  rootKey,
  settleTransfer,
  splitLocal,
  startTransfer,
  upOf,
  type FmProgress,
  type FmTransfer,
  type FsEntry,
  type FsListing,
  type Purpose,
  type TransferRow,
} from "./model";

type View = { status: "loading" } | { status: "ready"; listing: FsListing } | { status: "error"; error: string };

/// Without the shell's dialogs: a path typed as text instead.
type Typed = { entry: FsEntry; how: "into" | "as"; value: string };

export function FileManager({ shell, store }: { shell: Shell; store: KeyValueStore }) {
  const { t } = useTranslation();
  const [view, setView] = useState<View>({ status: "loading" });
  const [location, setLocation] = useState<string | null>(null);
  const [rows, setRows] = useState<TransferRow[]>([]);
  const [dropping, setDropping] = useState(false);
  const listingRef = useRef<FsListing | null>(null);
  const [dialogs, setDialogs] = useState(true);
  const [display, setDisplay] = useState(true);
  useEffect(() => {
    void hasDisplay(shell).then(setDisplay);
  }, [shell]);
  const [typed, setTyped] = useState<Typed | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    void hasDialogs(shell).then(setDialogs);
  }, [shell]);

  const load = useCallback(
    (where: string | null) => {
      setView({ status: "loading" });
      shell
        .invoke<FsListing>("fm_list", { location: where })
        .then((listing) => {
          listingRef.current = listing;
          setView({ status: "ready", listing });
        })
        .catch((e) => setView({ status: "error", error: errorText(e) }));
    },
    [shell],
  );

  useEffect(() => load(location), [load, location]);

  useEffect(() => shell.listen<FmProgress>(PROGRESS_EVENT, (e) => setRows((r) => applyProgress(r, e))), [shell]);

  // One copy: the row first, then the command; its answer settles the row when no
  // event did (a failure before the copy started sends none).
  const transfer = useCallback(
    async (
      direction: "upload" | "download",
      name: string,
      purpose: Purpose,
      args: Record<string, unknown>,
      run?: (id: string) => Promise<FmTransfer>,
    ): Promise<FmTransfer | null> => {
      const id = crypto.randomUUID();
      setRows((r) => startTransfer(r, { id, direction, name, purpose }));
      try {
        const result = run
          ? await run(id)
          : await shell.invoke<FmTransfer>(direction === "upload" ? "fm_upload" : "fm_download", { ...args, id });
        setRows((r) => settleTransfer(r, id, { ok: true, result }));
        return result;
      } catch (e) {
        const error = errorText(e);
        const kind = errorKind(e);
        setRows((r) => settleTransfer(r, id, { ok: false, error, kind }));
        if (kind !== "cancelled") showToast(error);
        return null;
      }
    },
    [shell],
  );

  const upload = useCallback(
    async (paths: string[]) => {
      const here = listingRef.current;
      if (!here || paths.length === 0) return;
      const results = await Promise.all(
        paths.map((p) => transfer("upload", nameOf(p.replace(/\/+$/, "")), "upload", { directory: here.location, hostPath: p })),
      );
      const count = results.filter(Boolean).length;
      if (count > 0) showToast(t("files.uploadedCount", { count }), "info");
      load(here.location);
    },
    [transfer, load, t],
  );

  useEffect(() => shell.listen<{ paths: string[] }>(DROP_EVENT, (e) => void upload(e.paths ?? [])), [shell, upload]);

  // Files the page holds itself (a file input): their bytes go over the link in
  // pieces, with the same progress events as an upload from a path.
  const uploadFiles = useCallback(
    async (files: File[]) => {
      const here = listingRef.current;
      if (!here || files.length === 0) return;
      const send = (file: File) =>
        transfer("upload", file.name, "upload", {}, async (id) => {
          let answer: FmTransfer | null = null;
          for (const p of pieces(file.size)) {
            const data = await blobToBase64(file.slice(p.offset, p.end));
            answer = await shell.invoke<FmTransfer | null>("fm_upload_part", {
              directory: here.location,
              name: file.name,
              id,
              offset: p.offset,
              total: file.size,
              data,
            });
          }
          return answer as FmTransfer;
        });
      let count = 0;
      for (const f of files) if (await send(f)) count++;
      if (count > 0) showToast(t("files.uploadedCount", { count }), "info");
      load(here.location);
    },
    [transfer, load, t, shell],
  );

  const pickAndUpload = async () => {
    if (!dialogs) {
      fileInput.current?.click();
      return;
    }
    try {
      const picked = await shell.windowOp<string[] | null>("pick_files", { title: t("files.selectFiles") });
      if (picked) await upload(picked);
    } catch (e) {
      showToast(errorText(e));
    }
  };

  const defaultDir = async (): Promise<string> => {
    const stored = store.getItem(STORAGE_KEYS.savePath);
    if (stored) return stored;
    return shell.invoke<string>("default_save_dir");
  };

  // Without a display or dialogs the page is the user's only window: "Save as..."
  // goes to the browser's own downloads.
  const saveThroughBrowser = async (entry: FsEntry) => {
    let blob: Blob | null = null;
    const result = await transfer("download", entry.name, "browser", {}, async (id) => {
      const got = await fetchStaged(shell, entry.location, id);
      blob = got.blob;
      return got.transfer;
    });
    if (!result || !blob) return;
    browserDownload(blob, result.name);
    showToast(t("files.savedByBrowser", { name: result.name }), "info");
  };

  const download = async (entry: FsEntry, how: "default" | "into" | "as") => {
    let dest: Record<string, unknown>;
    if (!display && !dialogs && how === "as") {
      await saveThroughBrowser(entry);
      return;
    }
    if (!dialogs && how !== "default") {
      try {
        const dir = await defaultDir();
        setTyped({ entry, how, value: how === "as" ? `${dir}/${entry.name}` : dir });
      } catch (e) {
        showToast(errorText(e));
      }
      return;
    }
    try {
      if (how === "as") {
        const path = await shell.windowOp<string | null>("pick_save_path", { title: t("files.saveAs"), name: entry.name });
        if (!path) return;
        dest = { destPath: path };
      } else if (how === "into") {
        const dir = await shell.windowOp<string | null>("pick_folder", { title: t("files.saveInto") });
        if (!dir) return;
        dest = { destDir: dir };
      } else {
        dest = { destDir: await defaultDir() };
      }
    } catch (e) {
      showToast(errorText(e));
      return;
    }
    await save(entry, dest);
  };

  const save = async (entry: FsEntry, dest: Record<string, unknown>) => {
    const result = await transfer("download", entry.name, "save", { location: entry.location, ...dest });
    if (result?.local_path) showToast(t("files.saved", { path: result.local_path }), "info");
  };

  const saveTyped = () => {
    const d = typed;
    const value = d?.value.trim() ?? "";
    if (!d || value === "") return;
    setTyped(null);
    void save(d.entry, d.how === "as" ? { destPath: value } : { destDir: value });
  };

  const reveal = (path: string) => {
    shell.windowOp("reveal", { path }).catch((e) => showToast(errorText(e)));
  };

  const prepareDrag = async (entry: FsEntry) => {
    let dir: string;
    try {
      dir = await defaultDir();
    } catch (e) {
      showToast(errorText(e));
      return;
    }
    await transfer("download", entry.name, "drag", { location: entry.location, destDir: dir });
  };

  const dragOut = (e: DragEvent, row: TransferRow) => {
    // The page's own drag carries no file; the shell starts a native one.
    e.preventDefault();
    if (!row.localPath) return;
    shell.invoke("fm_start_drag", { localPath: row.localPath }).catch((err) => showToast(errorText(err)));
  };

  const listing = view.status === "ready" ? view.listing : null;
  const up = upOf(listing);

  return (
    <div
      className={`file-manager-screen${dropping ? " dropping" : ""}`}
      data-testid="file-manager"
      onDragOver={(e) => {
        e.preventDefault();
        setDropping(true);
      }}
      onDragLeave={() => setDropping(false)}
      onDrop={(e) => {
        // The shell hands the dropped files' paths over as an event.
        e.preventDefault();
        setDropping(false);
      }}
    >
      <header className="titlebar">
        <h1 className="fm-title">{t("files.title")}</h1>
        <div className="fm-roots">
          {(listing?.roots ?? []).map((r) => (
            <button key={r.location} className="text-button" data-testid={`fm-root-${r.kind}`} onClick={() => setLocation(r.location)}>
              {t(rootKey(r.kind))}
            </button>
          ))}
        </div>
        <div className="titlebar-spacer" />
        <button className="text-button" data-testid="fm-up" disabled={!up} onClick={() => up && setLocation(up)}>
          {t("files.up")}
        </button>
        <button className="text-button" data-testid="fm-refresh" onClick={() => load(listing?.location ?? location)}>
          {t("files.refresh")}
        </button>
        <button className="text-button" data-testid="fm-upload" title={t("files.uploadHint")} disabled={!listing} onClick={() => void pickAndUpload()}>
          {t("files.upload")}
        </button>
      </header>

      {listing && (
        <nav className="fm-crumbs" data-testid="fm-crumbs">
          {listing.crumbs.map((c, i) => (
            <span key={c.location}>
              {i > 0 && <span className="fm-crumb-sep">/</span>}
              <button className="link-button" onClick={() => setLocation(c.location)}>
                {c.kind ? t(rootKey(c.kind)) : c.label}
              </button>
            </span>
          ))}
        </nav>
      )}
      {listing?.platform === "ios" && <p className="hint">{t("files.iosMediaNote")}</p>}

      <main className="fm-body">
        {view.status === "loading" && (
          <p className="hint" data-testid="fm-loading">
            {t("files.loading")}
          </p>
        )}
        {view.status === "error" && (
          <div className="fm-error" data-testid="fm-error">
            <p>{view.error}</p>
            <button className="text-button" onClick={() => load(location)}>
              {t("files.retry")}
            </button>
          </div>
        )}
        {listing && listing.entries.length === 0 && (
          <p className="hint" data-testid="fm-empty">
            {t("files.empty")}
          </p>
        )}
        {listing && listing.entries.length > 0 && (
          <table className="fm-entries" data-testid="fm-entries">
            <tbody>
              {listing.entries.map((e) => (
                <tr key={e.location} data-testid="fm-entry" data-name={e.name} data-kind={e.kind}>
                  <td className="fm-name">
                    {e.kind === "dir" ? (
                      <button className="link-button" onClick={() => setLocation(e.location)}>
                        {e.name}/
                      </button>
                    ) : (
                      e.name
                    )}
                  </td>
                  <td className="fm-size">{e.kind === "dir" ? "" : humanSize(e.size)}</td>
                  <td className="fm-modified">{formatModified(e.modified)}</td>
                  <td className="fm-actions">
                    {e.kind !== "dir" && (
                      <>
                        <button className="text-button" data-testid="fm-download" onClick={() => void download(e, "default")}>
                          {t("files.download")}
                        </button>
                        <button className="text-button" data-testid="fm-save-into" onClick={() => void download(e, "into")}>
                          {t("files.saveInto")}
                        </button>
                        <button className="text-button" data-testid="fm-save-as" onClick={() => void download(e, "as")}>
                          {t("files.saveAs")}
                        </button>
                        <button className="text-button" data-testid="fm-drag" onClick={() => void prepareDrag(e)}>
                          ⇱
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {listing && listing.truncated > 0 && (
          <p className="hint" data-testid="fm-truncated">
            {t("files.truncated", { count: listing.truncated })}
          </p>
        )}
        {listing?.warnings.map((w) => (
          <p className="hint warning" key={w}>
            {w}
          </p>
        ))}
        {dropping && <div className="fm-drop">{t("files.dropHere")}</div>}
      </main>

      <input
        ref={fileInput}
        type="file"
        multiple
        data-testid="fm-upload-file"
        style={{ display: "none" }}
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          e.target.value = "";
          void uploadFiles(files);
        }}
      />
      <Dialog
        open={typed !== null}
        onOpenChange={(open) => !open && setTyped(null)}
        title={typed?.how === "as" ? t("files.saveAs") : t("files.saveInto")}
        footer={
          <button className="primary" data-testid="fm-typed-save" disabled={!typed || typed.value.trim() === ""} onClick={saveTyped}>
            {t("files.download")}
          </button>
        }
      >
        <p className="hint">{typed?.how === "as" ? t("files.typePath") : t("files.typeFolder")}</p>
        <input
          className="text-input"
          data-testid="fm-typed-path"
          autoFocus
          value={typed?.value ?? ""}
          onChange={(e) => typed && setTyped({ ...typed, value: e.target.value })}
          onKeyDown={(e) => e.key === "Enter" && saveTyped()}
        />
      </Dialog>

      {rows.length > 0 && (
        <section className="fm-transfers" data-testid="fm-transfers" data-toast-avoid>
          {rows.map((r) => (
            <div key={r.id} className={`fm-transfer ${r.state}`} data-testid="fm-transfer" data-state={r.state} data-name={r.name}>
              <span className="fm-transfer-name">
                {r.direction === "upload" ? "↑" : "↓"} {r.name}
              </span>
              <progress max={1} value={fraction(r)} />
              <span className="fm-transfer-state">
                {r.state === "running" &&
                  (r.purpose === "drag" ? t("files.preparingDrag", { name: r.name }) : `${humanSize(r.transferred)} / ${humanSize(r.total)}`)}
                {r.state === "done" &&
                  (r.purpose === "drag" ? (
                    <span draggable data-testid="fm-drag-ready" className="fm-drag-handle" onDragStart={(e) => dragOut(e, r)}>
                      {t("files.readyToDrag", { name: r.name })}
                    </span>
                  ) : r.purpose === "browser" ? (
                    t("files.savedByBrowser", { name: r.name })
                  ) : r.direction === "download" && r.localPath ? (
                    <DoneLine path={r.localPath} display={display} onReveal={() => reveal(r.localPath!)} />
                  ) : (
                    t("files.done")
                  ))}
                {r.state === "failed" && `${t("files.failed")}: ${r.error ?? ""}`}
                {r.state === "cancelled" && t("files.cancelled")}
              </span>
              {r.state === "running" && (
                <button className="text-button" data-testid="fm-cancel" onClick={() => void shell.invoke("fm_cancel", { id: r.id }).catch(() => {})}>
                  {t("files.cancel")}
                </button>
              )}
            </div>
          ))}
        </section>
      )}
    </div>
  );
}

/// A finished download: its name, its folder, and a way to it (the desktop's file
/// manager where there is one, else the path to copy).
function DoneLine({ path, display, onReveal }: { path: string; display: boolean; onReveal: () => void }) {
  const { t } = useTranslation();
  const { folder, file } = splitLocal(path);
  return (
    <span className="fm-done" data-testid="fm-done">
      <span className="fm-done-text">
        {t("files.savedIn", { name: file })} <span className="log-path" data-testid="fm-done-folder" title={path}><PathText path={folder} /></span>
      </span>
      {display ? (
        <button className="text-button" data-testid="fm-reveal" onClick={onReveal}>
          {t("files.showInFolder")}
        </button>
      ) : (
        <button className="text-button" data-testid="fm-copy-path" onClick={() => void navigator.clipboard?.writeText(path).catch(() => {})}>
          {t("files.copyPath")}
        </button>
      )}
    </span>
  );
}
