// The mirror screen: title bar, the video canvas taking pointer, wheel and keys, the
// text bar and the overlays.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { canvasLayout, type Size } from "../mirror/fit";
import { decideKey, pictureFraction, type MirrorInput } from "../mirror/input";
import type { ConnectionState } from "../devices/connection";
import type { AdaptiveMetrics } from "../mirror/adaptive";
import type { Shell } from "../shell";
import { CopilotPanel } from "../copilot/CopilotPanel";
import { panelSettings } from "../copilot/model";
import {
  BackIcon,
  CameraIcon,
  CommandIcon,
  FolderIcon,
  GearIcon,
  HomeIcon,
  MacroIcon,
  PinIcon,
  PowerIcon,
  RecentsIcon,
  RecordIcon,
  RotateIcon,
  SpeakerIcon,
  UnplugIcon,
  VolumeIcon,
} from "../components/icons";
import type { QuickAction } from "../settings/store";

interface Props {
  state: ConnectionState;
  name: string;
  input: MirrorInput;
  canvasRef: React.RefObject<HTMLCanvasElement | null>;
  videoSize: Size;
  recording: boolean;
  recordingSince: number | null;
  muted: boolean;
  metrics: AdaptiveMetrics | null;
  textBarShown: boolean;
  streamStarted: boolean;
  shell: Shell;
  /// The copilot settings with their keys; the panel shows while the text bar does.
  copilot?: Record<string, unknown>;
  onDisconnect(): void;
  onScreenshot(): void;
  onToggleRecording(): void;
  onOpen(cmd: "open_settings_window" | "open_file_manager_window"): void;
  /// The pins this session shows, in pin order, and what a pin does.
  pins: readonly QuickAction[];
  onPin(action: QuickAction): void;
  /// Pins and the always-on-top toggle give way in a narrow window.
  narrow: boolean;
  onCommands(): void;
  onRotate(): void;
  alwaysOnTop: boolean;
  onToggleAlwaysOnTop(): void;
  /// The modifier glyph ("Ctrl" or "⌘").
  mod: string;
  macroRecordingSince: number | null;
  onStopMacroRecording(): void;
  loopingMacro: string | null;
  onStopLoop(): void;
}

function mmss(ms: number) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

export function MirrorScreen(p: Props) {
  const { t } = useTranslation();
  const areaRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLInputElement>(null);
  const pressed = useRef(false);
  const composing = useRef(false);
  const [shift, setShift] = useState(false);
  const [style, setStyle] = useState<{ width: string; height: string } | null>(null);
  const [text, setText] = useState("");
  const [enterAfter, setEnterAfter] = useState(true);
  const [, setTick] = useState(0);
  const isAndroid = p.state.connectedDevice?.platform === "android";
  const waitingAirplay = p.state.isIos && p.state.iosScreen !== "tunnel" && !p.streamStarted;
  const tunnelStarting = p.state.isIos && p.state.iosScreen === "tunnel" && !p.streamStarted;
  const [preview, setPreview] = useState<string | null>(null);
  const [hintClosed, setHintClosed] = useState(false);

  // While AirPlay has not started, stills from the screenshot command stand in for
  // the picture, one second after each answer.
  useEffect(() => {
    setHintClosed(false);
    if (!waitingAirplay) {
      setPreview(null);
      return;
    }
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      const began = performance.now();
      try {
        const png = await p.shell.invoke<string>("take_screenshot");
        if (!stopped && typeof png === "string") setPreview(png);
        console.log(`[airplay-preview] screenshot in ${Math.round(performance.now() - began)} ms`);
      } catch (e) {
        console.log(`[airplay-preview] failed after ${Math.round(performance.now() - began)} ms:`, e);
      }
      if (!stopped) timer = setTimeout(() => void poll(), 1000);
    };
    void poll();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [waitingAirplay, p.shell]);

  // The canvas keeps the video's ratio inside the video area.
  useEffect(() => {
    const area = areaRef.current;
    if (!area) return;
    const layout = () => {
      const r = area.getBoundingClientRect();
      setStyle(canvasLayout({ width: r.width, height: r.height }, p.videoSize, window.devicePixelRatio || 1).style);
    };
    layout();
    const ro = new ResizeObserver(layout);
    ro.observe(area);
    return () => ro.disconnect();
  }, [p.videoSize.width, p.videoSize.height]);

  useEffect(() => {
    const down = (e: KeyboardEvent) => e.key === "Shift" && setShift(true);
    const up = (e: KeyboardEvent) => e.key === "Shift" && setShift(false);
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
    };
  }, []);

  const ticking = p.recording || p.macroRecordingSince !== null;
  useEffect(() => {
    if (!ticking) return;
    const h = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(h);
  }, [ticking]);

  const fraction = (e: { clientX: number; clientY: number; currentTarget: Element }) =>
    pictureFraction(e.clientX, e.clientY, e.currentTarget.getBoundingClientRect());
  const pointer = {
    onContextMenu: (e: React.MouseEvent) => e.preventDefault(),
    onMouseDown: (e: React.MouseEvent) => {
      if (e.button !== 0) return;
      pressed.current = true;
      const f = fraction(e);
      p.input.touch("down", f.x, f.y);
      areaRef.current?.focus();
    },
    onMouseMove: (e: React.MouseEvent) => {
      if (!pressed.current) return;
      const f = fraction(e);
      p.input.touch("move", f.x, f.y);
    },
    onMouseUp: (e: React.MouseEvent) => {
      if (!pressed.current) return;
      pressed.current = false;
      const f = fraction(e);
      p.input.touch("up", f.x, f.y);
    },
    onMouseLeave: (e: React.MouseEvent) => {
      if (!pressed.current) return;
      pressed.current = false;
      const f = fraction(e);
      p.input.touch("up", f.x, f.y);
    },
    onWheel: (e: React.WheelEvent) => {
      const f = fraction(e);
      p.input.scroll(f.x, f.y, e.deltaY);
    },
  };

  const send = () => {
    const v = text.trim();
    if (v === "" && !enterAfter) return;
    p.input.sendText(v, enterAfter);
    setText("");
    fieldRef.current?.focus();
  };

  const viewOnly = p.state.viewOnly;
  const copilotShown = p.textBarShown && !!p.copilot && panelSettings(p.copilot).enabled;
  // Fill puts a reply into the field with the caret at its end; it never sends.
  const [fillCaret, setFillCaret] = useState(0);
  const fill = (v: string) => {
    setText(v);
    setFillCaret((n) => n + 1);
  };
  useEffect(() => {
    if (fillCaret === 0) return;
    const f = fieldRef.current;
    if (!f) return;
    f.focus();
    f.setSelectionRange(f.value.length, f.value.length);
  }, [fillCaret]);
  const rotateInstead = isAndroid && !viewOnly && shift;
  const pinLabel = (pin: QuickAction): string => {
    switch (pin) {
      case "record":
        return p.recording ? t("commands.labels.stopRecording") : t("mirror.record");
      case "mute":
        return p.muted ? t("mirror.unmute") : t("mirror.mute");
      case "volume_up":
        return t("mirror.volumeUp");
      case "volume_down":
        return t("mirror.volumeDown");
      case "power":
        return t("mirror.power");
      case "macro-toggle":
        return p.macroRecordingSince !== null ? t("mirror.stopMacro") : t("mirror.recordMacro");
      case "rotate":
        return t("mirror.rotate");
    }
  };
  const pinActive = (pin: QuickAction) =>
    (pin === "record" && p.recording) || (pin === "mute" && p.muted) || (pin === "macro-toggle" && p.macroRecordingSince !== null);
  const pinIcon = (pin: QuickAction) => {
    switch (pin) {
      case "record":
        return <RecordIcon on={p.recording} />;
      case "mute":
        return <SpeakerIcon muted={p.muted} />;
      case "volume_up":
        return <VolumeIcon up />;
      case "volume_down":
        return <VolumeIcon up={false} />;
      case "power":
        return <PowerIcon />;
      case "macro-toggle":
        return <MacroIcon on={p.macroRecordingSince !== null} />;
      case "rotate":
        return <RotateIcon />;
    }
  };

  return (
    <div className="mirror" data-testid="mirror">
      <header className="titlebar" data-testid="mirror-titlebar">
        <span className="device-title" title={p.name}>
          {p.name}
        </span>
        <div className="titlebar-spacer" />
        {!viewOnly && (
          <>
            <IconButton
              testId="btn-home"
              label={isAndroid && shift ? t("mirror.back") : t("mirror.home")}
              onClick={() => p.input.pressButton(isAndroid && shift ? "back" : "home")}
            >
              {isAndroid && shift ? <BackIcon /> : <HomeIcon />}
            </IconButton>
            <IconButton
              testId="btn-recents"
              label={isAndroid && shift ? t("mirror.power") : t("mirror.recents")}
              onClick={() => p.input.pressButton(isAndroid && shift ? "power" : "recents")}
            >
              {isAndroid && shift ? <PowerIcon /> : <RecentsIcon />}
            </IconButton>
          </>
        )}
        {!p.narrow &&
          p.pins.map((pin) => (
            <IconButton key={pin} testId={`pin-${pin}`} label={pinLabel(pin)} onClick={() => p.onPin(pin)} className={pinActive(pin) ? "recording" : ""}>
              {pinIcon(pin)}
            </IconButton>
          ))}
        {rotateInstead ? (
          <IconButton testId="btn-commands" label={t("mirror.rotate")} onClick={p.onRotate}>
            <RotateIcon />
          </IconButton>
        ) : (
          <IconButton testId="btn-commands" label={t("mirror.commands")} onClick={p.onCommands}>
            <CommandIcon />
          </IconButton>
        )}
        <IconButton
          testId="btn-record"
          label={p.recording ? t("commands.labels.stopRecording") : t("mirror.record")}
          onClick={p.onToggleRecording}
          className={p.recording ? "recording" : ""}
        >
          <RecordIcon on={p.recording} />
        </IconButton>
        <IconButton testId="btn-screenshot" label={t("mirror.screenshot")} onClick={p.onScreenshot}>
          <CameraIcon />
        </IconButton>
        <IconButton testId="btn-files" label={t("mirror.files")} onClick={() => p.onOpen("open_file_manager_window")}>
          <FolderIcon />
        </IconButton>
        <IconButton testId="btn-settings" label={t("mirror.settings")} onClick={() => p.onOpen("open_settings_window")}>
          <GearIcon />
        </IconButton>
        {!p.narrow && (
          <IconButton
            testId="btn-on-top"
            label={p.alwaysOnTop ? t("commands.labels.disableAlwaysOnTop") : t("commands.labels.alwaysOnTop")}
            onClick={p.onToggleAlwaysOnTop}
            className={p.alwaysOnTop ? "active" : ""}
          >
            <PinIcon on={p.alwaysOnTop} />
          </IconButton>
        )}
        <IconButton testId="btn-disconnect" label={t("commands.labels.disconnect")} onClick={p.onDisconnect} className="danger">
          <UnplugIcon />
        </IconButton>
      </header>
      <div
        className="video-area"
        ref={areaRef}
        tabIndex={0}
        data-testid="video-area"
        onKeyDown={(e) => {
          if (!p.input.textAllowed() && !p.input.inputAllowed()) return;
          const d = decideKey(e.nativeEvent, composing.current, p.input.inputAllowed());
          if (d.kind === "ignore") return;
          e.preventDefault();
          if (d.kind === "text") p.input.typeChar(d.text);
          else if (d.kind === "key") p.input.key(d.keycode);
        }}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={(e) => {
          composing.current = false;
          if (e.data) p.input.sendText(e.data, false);
        }}
      >
        <canvas
          ref={p.canvasRef}
          className="video"
          data-testid="video"
          style={preview ? { display: "none" } : (style ?? undefined)}
          {...pointer}
        />
        {preview && (
          <img className="video preview" data-testid="preview" src={`data:image/png;base64,${preview}`} alt="" draggable={false} {...pointer} />
        )}
        {waitingAirplay && !hintClosed && (
          <div className="pill hint-pill" data-testid="airplay-hint">
            {t("mirror.waitingAirplay", { name: t("common.appName") })}
            <button className="text-button" onClick={() => setHintClosed(true)}>
              ×
            </button>
          </div>
        )}
        {tunnelStarting && (
          <div className="tunnel-starting">
            <span className="spinner" /> {t("mirror.tunnelStarting")}
          </div>
        )}
        {p.recording && p.recordingSince !== null && (
          <div className="pill recording-pill" data-testid="recording-pill">
            <span className="red-dot" /> {mmss(Date.now() - p.recordingSince)}
            <button className="text-button" onClick={p.onToggleRecording}>
              {t("common.stop")}
            </button>
          </div>
        )}
        {copilotShown && p.copilot && <CopilotPanel shell={p.shell} config={p.copilot} canvasRef={p.canvasRef} onFill={fill} />}
        {p.muted && (
          <div className="muted-badge" data-testid="muted-badge" title={t("mirror.unmute")}>
            <SpeakerIcon muted />
          </div>
        )}
        {p.loopingMacro !== null && (
          <div className="pill loop-pill" data-testid="loop-pill">
            <span className="spinner" /> <span className="pill-name">{p.loopingMacro}</span>
            <kbd>{`${p.mod}+E`}</kbd>
            <button className="text-button" data-testid="loop-stop" onClick={p.onStopLoop}>
              {t("common.stop")}
            </button>
          </div>
        )}
        {p.macroRecordingSince !== null && (
          <div className="pill macro-pill" data-testid="macro-recording-pill">
            <MacroIcon on /> {mmss(Date.now() - p.macroRecordingSince)}
            <button className="text-button" data-testid="macro-recording-stop" onClick={p.onStopMacroRecording}>
              {t("common.stop")}
            </button>
          </div>
        )}
        {p.metrics && (
          <div className="tier-badge" data-testid="tier-badge">
            {p.metrics.tierName} · {p.metrics.fps} FPS
          </div>
        )}
      </div>
      {p.textBarShown && (
        <div className="textbar" data-testid="textbar">
          <input
            ref={fieldRef}
            className="text-input"
            data-testid="text-field"
            placeholder={t("mirror.textPlaceholder")}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.nativeEvent.isComposing && text.trim() !== "") {
                e.preventDefault();
                send();
              }
            }}
          />
          <button
            className={`choice ${enterAfter ? "active" : ""}`}
            data-testid="enter-toggle"
            title={enterAfter ? t("mirror.enterAfter") : t("mirror.enterOff")}
            onClick={() => setEnterAfter((v) => !v)}
          >
            ↵
          </button>
          <button
            className="primary"
            data-testid="send"
            disabled={text.trim() === "" && !enterAfter}
            title={enterAfter ? t("mirror.sendEnterOn") : t("common.send")}
            onClick={send}
          >
            {t("common.send")}
          </button>
        </div>
      )}
    </div>
  );
}

function IconButton(props: { testId: string; label: string; onClick(): void; className?: string; children: React.ReactNode }) {
  return (
    <button
      className={`icon-button ${props.className ?? ""}`}
      data-testid={props.testId}
      title={props.label}
      aria-label={props.label}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}
