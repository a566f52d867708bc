// The macros screen: the folder's macros with play, loop, rename, export and delete,
// import, export of all, and the folder itself.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Trans, useTranslation } from "react-i18next";
import { Dialog, PathText } from "../components/ui";
import { hasDialogs } from "../open";
import type { Shell } from "../shell";
import { BackIcon, TrashIcon } from "../components/icons";
import { shortPath, type MacroInfo, type MacrosController } from "./macros";

/// A confirmation text whose <s> part holds the macro's name in bold. The name is a
/// text node, so it shows exactly as stored whatever characters it has.
export function ConfirmText({ i18nKey, name, mod }: { i18nKey: string; name: string; mod: string }) {
  // The translation's own "<s>{{name}}</s>" is replaced whole: the name is never
  // interpolated into the text that Trans parses for tags.
  return <Trans i18nKey={i18nKey} values={{ mod }} components={{ s: <BoldName name={name} /> }} />;
}

function BoldName({ name }: { name: string; children?: React.ReactNode }) {
  return <strong>{name}</strong>;
}

type Confirm = { kind: "play" | "loop"; name: string } | null;

/// The delay between closing the screen and starting a confirmed play or loop.
export const START_DELAY_MS = 500;

export function MacrosScreen(props: {
  macros: MacrosController;
  shell: Shell;
  mod: string;
  onClose(): void;
  /// Opens the file picker of an import.
  onImport(): void;
}) {
  const { t } = useTranslation();
  const ctl = props.macros;
  const st = useSyncExternalStore(
    (fn) => ctl.subscribe(fn),
    () => ctl.state,
  );
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [dialogs, setDialogs] = useState(true);
  const [typed, setTyped] = useState<string | null>(null);
  useEffect(() => {
    void hasDialogs(props.shell).then(setDialogs);
  }, [props.shell]);
  const browse = () => (dialogs ? void ctl.chooseFolder() : setTyped(st.macrosDir ?? ""));
  const commitTyped = () => {
    const v = typed;
    setTyped(null);
    if (v !== null) void ctl.typeFolder(v);
  };
  const busy = st.playingMacro !== null || st.loopingMacro !== null;

  const start = (c: NonNullable<Confirm>) => {
    setConfirm(null);
    props.onClose();
    setTimeout(() => {
      if (c.kind === "play") void ctl.playMacro(c.name);
      else void ctl.startLoop(c.name);
    }, START_DELAY_MS);
  };

  return (
    <div className="macros-screen" data-testid="macros-screen">
      <header className="titlebar">
        <button className="icon-button" data-testid="macros-back" title={t("mirror.back")} aria-label={t("mirror.back")} onClick={props.onClose}>
          <BackIcon />
        </button>
        <div className="titlebar-spacer" />
        <button className="text-button" data-testid="macros-import" onClick={props.onImport}>
          {t("macrosScreen.importFromFile")}
        </button>
        <button className="text-button" data-testid="macros-folder" onClick={browse}>
          {t("common.browse")}
        </button>
      </header>
      <Dialog
        open={typed !== null}
        onOpenChange={(open) => !open && setTyped(null)}
        title={t("macrosScreen.folderTitle")}
        footer={
          <button className="primary" data-testid="macros-folder-save" disabled={(typed ?? "").trim() === ""} onClick={commitTyped}>
            {t("macrosScreen.useFolder")}
          </button>
        }
      >
        <p className="hint">{t("settings.typeSaveFolder")}</p>
        <input
          className="text-input"
          data-testid="macros-folder-input"
          autoFocus
          value={typed ?? ""}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && commitTyped()}
        />
      </Dialog>
      <div className="macros-body">
        <div className="macros-hero">
          <MacroImage />
          <h2>{t("macrosScreen.title")}</h2>
          <p className="hint">{t("macrosScreen.subtitle")}</p>
        </div>
        {st.macros.length === 0 ? (
          <div className="macros-empty" data-testid="macros-empty">
            <p>{t("macrosScreen.noMacros")}</p>
            <p className="hint">{t("macrosScreen.recordHint", { mod: props.mod })}</p>
            <button className="primary" onClick={props.onImport}>
              {t("macrosScreen.importFromFile")}
            </button>
          </div>
        ) : (
          <>
            <div className="macros-header">
              <span data-testid="macros-count">{t("macrosScreen.macros", { count: st.macros.length })}</span>
              <button className="text-button" data-testid="macros-export-all" onClick={() => void ctl.exportAllMacros()}>
                {t("common.export")}
              </button>
            </div>
            <ul className="macro-list">
              {st.macros.map((m, i) => (
                <MacroRow
                  key={`${i}:${m.name}`}
                  macro={m}
                  ctl={ctl}
                  playing={st.playingMacro === m.name}
                  looping={st.loopingMacro === m.name}
                  busy={busy}
                  playingAny={st.playingMacro !== null}
                  onConfirm={setConfirm}
                />
              ))}
            </ul>
          </>
        )}
      </div>
      {st.macrosDir && (
        <div className="macros-folder-row" data-toast-avoid>
          <button className="macros-folder-path link-button" data-testid="macros-path" title={st.macrosDir} onClick={() => void ctl.chooseFolder()}>
            <PathText path={shortPath(st.macrosDir)} />
          </button>
          <button
            className="text-button nowrap"
            data-testid="macros-path-copy"
            title={t("macrosScreen.copyPath")}
            onClick={() => void navigator.clipboard?.writeText(st.macrosDir ?? "").catch(() => {})}
          >
            {t("macrosScreen.copyPath")}
          </button>
        </div>
      )}
      {confirm && (
        <Dialog
          open
          onOpenChange={(open) => !open && setConfirm(null)}
          title={confirm.kind === "play" ? t("macrosScreen.playMacro") : t("macrosScreen.loopPlay")}
          footer={
            <>
              <button className="text-button" onClick={() => setConfirm(null)}>
                {t("common.cancel")}
              </button>
              <button className="primary" data-testid="confirm-start" onClick={() => start(confirm)}>
                {confirm.kind === "play" ? t("common.play") : t("macrosScreen.loopStart")}
              </button>
            </>
          }
        >
          <p data-testid="confirm-text">
            <ConfirmText i18nKey={confirm.kind === "play" ? "macrosScreen.playConfirm" : "macrosScreen.loopConfirm"} name={confirm.name} mod={props.mod} />
          </p>
        </Dialog>
      )}
    </div>
  );
}

function MacroRow(props: {
  macro: MacroInfo;
  ctl: MacrosController;
  playing: boolean;
  looping: boolean;
  busy: boolean;
  playingAny: boolean;
  onConfirm(c: NonNullable<Confirm>): void;
}) {
  const { t } = useTranslation();
  const { macro: m, ctl } = props;
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleteArmed, setDeleteArmed] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const keepName = () => {
    if (renaming === null) return;
    const next = renaming.trim();
    setRenaming(null);
    if (next !== "" && next !== m.name) void ctl.renameMacro(m.name, next);
  };
  return (
    <li className={`macro-row ${props.playing || props.looping ? "active" : ""}`} data-testid="macro-row">
      {renaming !== null ? (
        <span className="macro-rename">
          <input
            ref={field}
            className="rename-input"
            data-testid="macro-rename-field"
            value={renaming}
            autoFocus
            onChange={(e) => setRenaming(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") keepName();
              else if (e.key === "Escape") setRenaming(null);
            }}
          />
          <button className="icon-button" data-testid="macro-rename-ok" aria-label={t("common.rename")} onClick={keepName}>
            ✓
          </button>
          <button className="icon-button" aria-label={t("common.cancel")} onClick={() => setRenaming(null)}>
            ✕
          </button>
        </span>
      ) : (
        <span className="macro-text">
          <span className="macro-name" data-testid="macro-name">
            {m.name}
          </span>
          <span className="hint">{t("macrosScreen.events", { count: m.event_count })}</span>
        </span>
      )}
      <span className="macro-actions">
        <button
          className="icon-button"
          data-testid="macro-play"
          title={t("common.play")}
          aria-label={t("common.play")}
          disabled={props.busy}
          onClick={() => props.onConfirm({ kind: "play", name: m.name })}
        >
          {props.playing ? <span className="spinner" /> : "▶"}
        </button>
        {props.looping ? (
          <button className="icon-button danger" data-testid="macro-loop-stop" title={t("common.stop")} aria-label={t("common.stop")} onClick={() => ctl.stopLoop()}>
            ■
          </button>
        ) : (
          <button
            className="icon-button"
            data-testid="macro-loop"
            title={t("macrosScreen.loopPlay")}
            aria-label={t("macrosScreen.loopPlay")}
            disabled={props.playingAny}
            onClick={() => props.onConfirm({ kind: "loop", name: m.name })}
          >
            ↻
          </button>
        )}
        <button className="icon-button" data-testid="macro-rename" title={t("common.rename")} aria-label={t("common.rename")} onClick={() => setRenaming(m.name)}>
          ✎
        </button>
        <button className="icon-button" data-testid="macro-export" title={t("common.export")} aria-label={t("common.export")} onClick={() => void ctl.exportMacro(m.name)}>
          ⤓
        </button>
        <button
          className={`icon-button ${deleteArmed ? "danger armed" : ""}`}
          data-testid="macro-delete"
          title={deleteArmed ? t("macrosScreen.deleteConfirm") : t("macrosScreen.delete")}
          aria-label={deleteArmed ? t("macrosScreen.deleteConfirm") : t("macrosScreen.delete")}
          onMouseLeave={() => setDeleteArmed(false)}
          onBlur={() => setDeleteArmed(false)}
          onClick={() => {
            if (!deleteArmed) return setDeleteArmed(true);
            setDeleteArmed(false);
            void ctl.deleteMacro(m.name);
          }}
        >
          {deleteArmed ? t("macrosScreen.deleteConfirm") : <TrashIcon />}
        </button>
      </span>
    </li>
  );
}

function MacroImage() {
  return (
    <svg width="48" height="48" viewBox="0 0 48 48" aria-hidden="true" className="macro-image">
      <rect x="6" y="8" width="36" height="32" rx="6" fill="var(--accent-soft)" stroke="var(--accent)" strokeWidth="2" />
      <circle cx="17" cy="24" r="5" fill="var(--danger)" />
      <path d="M27 18l10 6-10 6z" fill="var(--accent)" />
    </svg>
  );
}
