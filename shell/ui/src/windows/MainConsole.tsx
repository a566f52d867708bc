// The main window: welcome screen with the device list, the mirror, and everything
// that owns the stream settings. Its pieces live in one ConsoleSession; this
// component shows their state and hands the user's actions back to them.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { errorText, type Shell } from "../shell";
import { readThemePreference, STORAGE_KEYS, type KeyValueStore, type ThemePreference } from "../settings/store";
import { THEME_CYCLE, THEME_LABEL_KEY } from "../theme";
import { useResolvedTheme } from "../useTheme";
import { dismissToast, showActionToast, showToast, toasts, updateToast } from "../toast";
import type { UpdateController } from "../update/update";
import { Toaster } from "../components/Toaster";
import { Dialog } from "../components/ui";
import type { Language } from "../i18n";
import type { Connection } from "../devices/connection";
import { displayName } from "../devices/devices";
import { stampedName } from "../mirror/input";
import { base64ToBlob, blobToBase64, browserPipelineDeps, canvasPng, copyPngToClipboard, download } from "../mirror/media";
import { pageRecordingFormat } from "../mirror/recorder";
import { openWifiDialog, WelcomeScreen } from "./WelcomeScreen";
import { MirrorScreen } from "./MirrorScreen";
import { followAnswer } from "../open";
import { ConsoleSession } from "../consoleSession";
import { MacrosScreen } from "../macros/MacrosScreen";
import { CommandPalette } from "../macros/CommandPalette";
import {
  availableCommands,
  isMac,
  modGlyph,
  NARROW_WIDTH,
  pinsFor,
  sessionKind,
  shortcutFor,
  type CommandId,
} from "../macros/commands";
import type { QuickAction } from "../settings/store";

export { startMainConsole } from "../consoleSession";

/// Recordings above this size go through the browser's download path rather than
/// one base64 text through the link.
const MAX_LINKED_SAVE = 48 * 1024 * 1024;

const log = (...a: unknown[]) => console.log(...a);

export function MainConsole({ shell, store }: { shell: Shell; store: KeyValueStore }) {
  const { t, i18n } = useTranslation();
  const [themePref, setThemePref] = useState<ThemePreference>(() => readThemePreference(store));
  const theme = useResolvedTheme(themePref);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const [recording, setRecording] = useState<{ since: number } | null>(null);
  const recorderRef = useRef<MediaRecorder | null>(null);
  const saveDirRef = useRef<Promise<string | null> | null>(null);
  const tRef = useRef(t);
  tRef.current = t;
  const tr = useCallback((k: string, v?: Record<string, unknown>) => tRef.current(k, v), []);
  const mod = modGlyph(navigator.userAgent);

  // The pieces of the main console, made once per window.
  const session = useMemo(
    () =>
      new ConsoleSession({
        shell,
        store,
        t: tr,
        toast: showToast,
        actionToast: showActionToast,
        updateToast,
        dismissToast,
        hasToast: (id) => toasts.has(id),
        pipeline: browserPipelineDeps(() => canvasRef.current, log),
        language: (lang: Language) => void i18n.changeLanguage(lang),
        mod,
        now: () => Date.now(),
        monotonic: () => performance.now(),
        download,
        log,
      }),
    [shell, store],
  );
  const { settings, conn, pipeline, input, fit, macros, updates } = session;
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [muted, setMutedState] = useState(false);
  const [onTop, setOnTop] = useState(false);
  const [narrow, setNarrow] = useState(() => window.innerWidth < NARROW_WIDTH);
  const importRef = useRef<HTMLInputElement>(null);
  const view = useSyncExternalStore(
    (fn) => session.subscribe(fn),
    () => session.state,
  );
  const { videoSize, streamStarted, metrics, version, macrosOpen } = view;
  const ms = useSyncExternalStore(
    (fn) => macros.subscribe(fn),
    () => macros.state,
  );
  const us = useSyncExternalStore(
    (fn) => updates.subscribe(fn),
    () => updates.current,
  );
  const settingsState = useSyncExternalStore(
    (fn) => settings.subscribe(fn),
    () => settings.current,
  );
  const cs = useSyncExternalStore(
    (fn) => conn.subscribe(fn),
    () => conn.state,
  );
  const connected = cs.connectedDevice;
  const textBarShown = session.textBarShown;

  // A new connect starts unmuted.
  useEffect(() => setMutedState(false), [connected]);

  useEffect(() => {
    const onResize = () => setNarrow(window.innerWidth < NARROW_WIDTH);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  useEffect(() => {
    session.start();
    return () => session.stop();
  }, [session]);

  // A recording of the canvas ends with the stream it shows.
  useEffect(
    () =>
      session.onStreamReset(() => {
        if (recorderRef.current && recorderRef.current.state !== "inactive") recorderRef.current.stop();
      }),
    [session],
  );

  useEffect(() => session.setTheme(theme), [session, theme]);

  // Saving into the save folder, else through the browser.
  const saveFolder = useCallback(async (): Promise<string | null> => {
    const stored = store.getItem(STORAGE_KEYS.savePath);
    if (stored) return stored;
    if (!saveDirRef.current) {
      saveDirRef.current = shell.invoke<string>("default_save_dir").then(
        (d) => (typeof d === "string" && d !== "" ? d : null),
        () => null,
      );
    }
    return saveDirRef.current;
  }, [shell, store]);

  const toggleRecording = useCallback(() => {
    const rec = recorderRef.current;
    if (rec && rec.state !== "inactive") {
      rec.stop();
      return;
    }
    const canvas = canvasRef.current;
    if (!canvas) return;
    // The web view chooses the container: WebM in Chromium, MP4 in WebKitGTK.
    const format = pageRecordingFormat();
    if (!format) {
      showToast(tr("toasts.recordingUnavailable"));
      return;
    }
    const chunks: Blob[] = [];
    let r: MediaRecorder;
    try {
      r = new MediaRecorder(canvas.captureStream(30), { mimeType: format.mimeType });
    } catch (e) {
      showToast(errorText(e));
      return;
    }
    r.ondataavailable = (e) => {
      if (e.data && e.data.size > 0) chunks.push(e.data);
    };
    r.onstop = async () => {
      recorderRef.current = null;
      // A recorder that delivered nothing leaves no file: an empty one would not play.
      if (chunks.length === 0) {
        setRecording(null);
        showToast(tr("toasts.recordingEmpty"));
        return;
      }
      const blob = new Blob(chunks, { type: format.container });
      const name = stampedName("recording-", new Date(), format.extension);
      const folder = await saveFolder();
      let savedTo: string | null = null;
      if (folder && blob.size <= MAX_LINKED_SAVE) {
        const path = `${folder}/${name}`;
        try {
          await shell.invoke("save_file", { path, data: await blobToBase64(blob) });
          savedTo = path;
        } catch {
          savedTo = null;
        }
      }
      if (savedTo === null) download(blob, name);
      setRecording(null);
      showToast(savedTo ? tr("toasts.recordingSaved", { path: savedTo }) : tr("toasts.recordingDownloaded"), "info");
    };
    r.start(100);
    recorderRef.current = r;
    setRecording({ since: Date.now() });
    showToast(tr("toasts.recordingStarted"), "info");
  }, [saveFolder, shell, tr]);

  const screenshot = useCallback(async () => {
    // The picture: the kept frame of a started iPhone stream, else the phone's own
    // screenshot (which may take a few seconds).
    const picture = (async () => {
      if (conn.state.isIos && pipeline.streamStarted) {
        pipeline.paintLatestFrame();
        const png = canvasPng(canvasRef.current);
        if (png !== null) return png;
      }
      return shell.invoke<string>("take_screenshot");
    })();
    // The clipboard write starts now, inside the user's click, with the picture to
    // follow: WebKit allows it only while the click's activation lasts.
    const copied = copyPngToClipboard(picture.then((png) => base64ToBlob(png, "image/png")));
    let png: string;
    try {
      png = await picture;
    } catch (e) {
      copied.catch(() => {});
      const text = errorText(e);
      const d = conn.state.connectedDevice;
      if (!d || !conn.askForDeveloperMode(d, e)) showToast(tr("toasts.screenshotFailed", { error: text }));
      return;
    }
    const blob = base64ToBlob(png, "image/png");
    try {
      await copied;
      showToast(tr("toasts.screenshotCopied"), "info");
    } catch (e) {
      showToast(tr("toasts.screenshotCopyFailed", { error: errorText(e) }));
    }
    const name = stampedName("screenshot-", new Date(), ".png");
    const folder = await saveFolder();
    if (!folder) {
      download(blob, name);
      return;
    }
    try {
      await shell.invoke("save_file", { path: `${folder}/${name}`, data: png });
    } catch (e) {
      showToast(tr("toasts.screenshotFailed", { error: errorText(e) }));
    }
  }, [conn, pipeline, shell, saveFolder, tr]);

  // Frame requests of the MCP server: the picture on the canvas of an iPhone session.
  useEffect(
    () =>
      shell.listen<unknown>("mcp-frame-request", (id) => {
        if (typeof id !== "number") return;
        let data: string | null = null;
        let diag = "";
        const c = canvasRef.current;
        if (conn.state.isIos && pipeline.streamStarted) {
          pipeline.paintLatestFrame();
          data = canvasPng(c);
          if (c) {
            const r = c.getBoundingClientRect();
            const atCentre = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === c;
            const now = performance.now();
            const since = (t0: number) => (t0 < 0 ? -1 : Math.round(now - t0));
            diag =
              `canvas ${c.width}x${c.height} attached=${c.isConnected} visible=${atCentre} ` +
              `canvases=${document.querySelectorAll("canvas").length} sinceDraw=${since(pipeline.lastDrawAt)}ms ` +
              `sinceDecode=${since(pipeline.lastDecodeAt)}ms preview=false`;
          }
        }
        shell.invoke("mcp_frame_reply", { id, data, diag }).catch(() => {});
      }),
    [shell, conn, pipeline],
  );

  // The user's own resizes of the mirror keep the picture's ratio.
  useEffect(() => {
    if (cs.screen !== "mirror") return;
    let h: ReturnType<typeof setTimeout> | null = null;
    const onResize = () => {
      if (fit.fitting) return;
      if (h) clearTimeout(h);
      h = setTimeout(() => void fit.userResized({ width: window.innerWidth, height: window.innerHeight }, session.layoutSize), 120);
    };
    window.addEventListener("resize", onResize);
    return () => {
      window.removeEventListener("resize", onResize);
      if (h) clearTimeout(h);
    };
  }, [cs.screen, fit, session]);

  const cycleTheme = () => {
    const next = THEME_CYCLE[themePref];
    store.setItem(STORAGE_KEYS.theme, next);
    setThemePref(next);
  };

  const openWindow = (cmd: "open_settings_window" | "open_file_manager_window") => {
    shell.invoke(cmd).then(
      (answer) => void followAnswer(answer, shell.windowLabel),
      (e) => void showToast(errorText(e)),
    );
  };

  const kind = sessionKind(cs);
  const commands = availableCommands(kind, true);

  const setMuted = (next: boolean) => {
    setMutedState(next);
    if (!conn.state.viewOnly) shell.invoke("set_muted", { muted: next }).catch(() => {});
  };

  const rotate = () => {
    shell.invoke("rotate_device").catch((e) => showToast(tr("toasts.rotateFailed", { error: errorText(e) })));
  };

  const toggleOnTop = () => {
    const next = !onTop;
    shell
      .windowOp("set_always_on_top", { alwaysOnTop: next })
      .then(() => setOnTop(next))
      .catch((e) => showToast(errorText(e)));
  };

  const runCommand = (id: CommandId) => {
    switch (id) {
      case "vol-up":
        return input.pressButton("volume_up");
      case "vol-down":
        return input.pressButton("volume_down");
      case "mute":
        return setMuted(!muted);
      case "screenshot":
        return void screenshot();
      case "record":
        return toggleRecording();
      case "settings":
        return openWindow("open_settings_window");
      case "files":
        return openWindow("open_file_manager_window");
      case "theme":
        return cycleTheme();
      case "disconnect":
        return void conn.disconnect();
      case "home":
        return input.pressButton("home");
      case "back":
        return input.pressButton("back");
      case "recents":
        return input.pressButton("recents");
      case "power":
        return input.pressButton("power");
      case "rotate":
        return rotate();
      case "cmdbar":
        return setPaletteOpen((open) => !open);
      case "macro-toggle":
        return macros.toggleRecording();
      case "macro-play":
        return macros.playLast();
      case "macro-manage":
        return session.setMacrosOpen(true);
      case "macro-stop":
        return macros.stopLoop();
      case "macro-export":
        return void macros.exportAllMacros();
      case "macro-import":
        return importRef.current?.click();
      case "check-updates":
        return void updates.checkForUpdates(false);
      case "always-on-top":
        return toggleOnTop();
    }
  };
  const runRef = useRef(runCommand);
  runRef.current = runCommand;
  const commandsRef = useRef(commands);
  commandsRef.current = commands;
  const paletteRef = useRef(paletteOpen);
  paletteRef.current = paletteOpen;

  // Shortcuts: the trigger modifier and a key; only the palette's own while it is open.
  useEffect(() => {
    const mac = isMac(navigator.userAgent);
    const onKey = (e: KeyboardEvent) => {
      const cmd = shortcutFor(e, mac, paletteRef.current, commandsRef.current);
      if (!cmd) return;
      e.preventDefault();
      e.stopPropagation();
      runRef.current(cmd.id);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const isOn = (id: CommandId) =>
    (id === "mute" && muted) ||
    (id === "record" && recording !== null) ||
    (id === "macro-toggle" && ms.macroRecording) ||
    (id === "always-on-top" && onTop);

  const onPin = (pin: QuickAction) => {
    switch (pin) {
      case "record":
        return toggleRecording();
      case "mute":
        return setMuted(!muted);
      case "volume_up":
      case "volume_down":
      case "power":
        return input.pressButton(pin);
      case "macro-toggle":
        return macros.toggleRecording();
      case "rotate":
        return rotate();
    }
  };

  const pill = conn.pillText();
  const prompt = cs.iosDevModePrompt;

  return (
    <div className="app main-console">
      {cs.screen === "mirror" && connected ? (
        <MirrorScreen
          state={cs}
          name={displayName(connected, store)}
          input={input}
          canvasRef={canvasRef}
          videoSize={videoSize}
          recording={recording !== null}
          recordingSince={recording?.since ?? null}
          muted={muted}
          metrics={metrics}
          textBarShown={textBarShown}
          streamStarted={streamStarted}
          shell={shell}
          copilot={settingsState.settings.copilot}
          onDisconnect={() => void conn.disconnect()}
          onScreenshot={() => void screenshot()}
          onToggleRecording={toggleRecording}
          onOpen={openWindow}
          pins={pinsFor(kind, settingsState.pinnedActions)}
          onPin={onPin}
          narrow={narrow}
          onCommands={() => setPaletteOpen(true)}
          onRotate={rotate}
          alwaysOnTop={onTop}
          onToggleAlwaysOnTop={toggleOnTop}
          mod={mod}
          macroRecordingSince={ms.recordingSince}
          onStopMacroRecording={() => void macros.stopRecording()}
          loopingMacro={ms.loopingMacro}
          onStopLoop={() => macros.stopLoop()}
        />
      ) : (
        <>
          <header className="titlebar" data-testid="titlebar">
            <div className="titlebar-spacer" />
            <button className="icon-button" data-testid="theme-button" title={t(THEME_LABEL_KEY[themePref])} onClick={cycleTheme}>
              {themePref === "light" ? "☀" : themePref === "dark" ? "☾" : "◐"}
            </button>
            <button className="text-button" data-testid="open-wifi" onClick={openWifiDialog}>
              {t("welcome.connectViaWifi")}
            </button>
            <button className="text-button" data-testid="open-settings" onClick={() => openWindow("open_settings_window")}>
              {t("common.settings")}
            </button>
          </header>
          <WelcomeScreen shell={shell} store={store} conn={conn} state={cs} version={version} />
        </>
      )}
      {pill && (
        <div className="pill image-pill" data-testid="image-pill">
          <span className="spinner" /> {pill}
        </div>
      )}
      {macrosOpen && <MacrosScreen macros={macros} shell={shell} mod={mod} onClose={() => session.setMacrosOpen(false)} onImport={() => importRef.current?.click()} />}
      <CommandPalette open={paletteOpen} onOpenChange={setPaletteOpen} commands={commands} isOn={isOn} mod={mod} onRun={(id) => runRef.current(id)} />
      <input
        ref={importRef}
        type="file"
        accept=".json"
        data-testid="macros-import-file"
        style={{ display: "none" }}
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          if (!file) return;
          file.text().then(
            (text) => macros.importMacros(text),
            () => showToast(tr("toasts.parseFailed")),
          );
        }}
      />
      {us.prompt && <UpdatePrompt updates={updates} />}
      {prompt && <DevModeDialog conn={conn} devicesListed={cs.devices.some((d) => d.platform === "ios" && d.udid === prompt.device.udid)} />}
      <Toaster />
    </div>
  );
}

/// The offer of a newer version; its notes are text from the network, shown as text.
function UpdatePrompt({ updates }: { updates: UpdateController }) {
  const { t } = useTranslation();
  const p = updates.current.prompt!;
  return (
    <Dialog
      open
      onOpenChange={(open) => !open && updates.dismissPrompt()}
      title={t("update.title", { version: p.version })}
      className="update-dialog"
      footer={
        <>
          <button className="text-button" data-testid="update-later" onClick={() => updates.dismissPrompt()}>
            {t("update.later")}
          </button>
          <button className="primary" data-testid="update-install" onClick={() => void updates.installUpdate()}>
            {t("update.install")}
          </button>
        </>
      }
    >
      <p className="hint" data-testid="update-current">
        {t("update.current", { current: p.currentVersion })}
      </p>
      {p.notes && (
        <>
          <div className="group-title">{t("update.whatsNew")}</div>
          <pre className="update-notes" data-testid="update-notes">
            {p.notes}
          </pre>
        </>
      )}
    </Dialog>
  );
}

function DevModeDialog({ conn, devicesListed }: { conn: Connection; devicesListed: boolean }) {
  const { t } = useTranslation();
  const p = conn.state.iosDevModePrompt!;
  const close = (open: boolean) => !open && conn.cancelDevModePrompt();
  const cancel = (
    <button className="text-button" onClick={() => conn.cancelDevModePrompt()}>
      {t("iosDevMode.cancel")}
    </button>
  );
  switch (p.stage) {
    case "ask":
      return (
        <Dialog
          open
          onOpenChange={close}
          title={t("iosDevMode.title")}
          footer={
            <>
              {cancel}
              <button className="primary" onClick={() => void conn.enableDeveloperMode()}>
                {t("iosDevMode.enableNow")}
              </button>
            </>
          }
        >
          <p>{t("iosDevMode.askBody", { seconds: p.seconds })}</p>
          <p className="hint">{t("iosDevMode.askHint")}</p>
        </Dialog>
      );
    case "enabling":
      return (
        <Dialog open onOpenChange={close} title={t("iosDevMode.title")}>
          <p>{t("iosDevMode.enabling")}</p>
        </Dialog>
      );
    case "waiting":
      return (
        <Dialog
          open
          onOpenChange={close}
          title={t("iosDevMode.waitingTitle")}
          footer={
            <>
              {cancel}
              <button className="primary" disabled={!devicesListed} onClick={() => conn.continueDevModePrompt()}>
                {t("iosDevMode.continue")}
              </button>
            </>
          }
        >
          <p>{t("iosDevMode.waitingBody")}</p>
          <p className="hint">{devicesListed ? t("iosDevMode.deviceBack") : t("iosDevMode.waitingDevice")}</p>
        </Dialog>
      );
    case "manual":
      return (
        <Dialog
          open
          onOpenChange={close}
          title={t("iosDevMode.manualTitle")}
          footer={
            <>
              {cancel}
              <button className="primary" onClick={() => conn.continueDevModePrompt()}>
                {t("iosDevMode.retry")}
              </button>
            </>
          }
        >
          <p>{p.passcode ? t("iosDevMode.passcodeBody") : t("iosDevMode.manualBody")}</p>
          <p className="hint error-text">{p.error}</p>
        </Dialog>
      );
  }
}

