// The copilot panel along the top of the video: reads the mirrored chat (on its own
// once the picture settles, or on request), shows the judge's view of it and drafts
// ranked replies that Fill puts into the text field. Nothing here ever sends.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Shell } from "../shell";
import {
  canBeSubstantive,
  dangerText,
  panelSettings,
  sampleCanvas,
  SettleDetector,
  viewOf,
  viewOfError,
  type Candidate,
  type Msg,
  type Outcome,
  type View,
} from "./model";

interface Props {
  shell: Shell;
  /// The copilot settings with the keys laid in; sent as `config`.
  config: Record<string, unknown>;
  canvasRef: React.RefObject<HTMLCanvasElement | null>;
  onFill(text: string): void;
}

/// How often the picture is sampled for the settled-picture detector.
const SAMPLE_MS = 400;

export function CopilotPanel(p: Props) {
  const { t } = useTranslation();
  const s = panelSettings(p.config);
  const [view, setView] = useState<View>({ kind: "idle" });
  const [title, setTitle] = useState<string | null>(null);
  const [transcript, setTranscript] = useState<Msg[]>([]);
  const [showTranscript, setShowTranscript] = useState(false);
  const [candidates, setCandidates] = useState<Candidate[] | null>(null);
  const [ranked, setRanked] = useState(false);
  const [drafting, setDrafting] = useState(false);
  const busy = useRef(false);
  const configRef = useRef(p.config);
  configRef.current = p.config;
  const detector = useRef(new SettleDetector());
  // Without a reachable secret store no key survives a restart: "add a key" would
  // send the user round in circles.
  const [noKeyring, setNoKeyring] = useState(false);
  useEffect(() => {
    p.shell
      .windowOp<{ available?: unknown }>("secret_store_status")
      .then((s) => setNoKeyring(!!s && s.available === false))
      .catch(() => {});
  }, [p.shell]);

  const analyze = useCallback(
    async (automatic: boolean) => {
      if (busy.current) return;
      busy.current = true;
      setView({ kind: "reading" });
      try {
        const o = await p.shell.invoke<Outcome>("copilot_analyze", { config: configRef.current, auto: automatic });
        setTitle(o.title);
        setTranscript(o.transcript ?? []);
        setView(viewOf(o, panelSettings(configRef.current).hasJudgeKey));
      } catch (e) {
        setView(viewOfError(e));
      } finally {
        busy.current = false;
      }
    },
    [p.shell],
  );

  // Automatic: one analysis per settled picture, never two at a time.
  useEffect(() => {
    if (!s.auto) return;
    detector.current = new SettleDetector();
    setView((v) => (v.kind === "idle" ? { kind: "watching" } : v));
    const h = setInterval(() => {
      const sample = sampleCanvas(p.canvasRef.current);
      if (sample && detector.current.feed(sample, performance.now()) && !busy.current) void analyze(true);
    }, SAMPLE_MS);
    return () => clearInterval(h);
  }, [s.auto, analyze, p.canvasRef]);

  const draft = async () => {
    setDrafting(true);
    setCandidates(null);
    try {
      const list = await p.shell.invoke<Candidate[]>("copilot_draft", { config: configRef.current });
      setCandidates(Array.isArray(list) ? list : []);
      setRanked(panelSettings(configRef.current).hasJudgeKey);
    } catch (e) {
      setView(viewOfError(e));
    } finally {
      setDrafting(false);
    }
  };

  const status = (() => {
    switch (view.kind) {
      case "reading":
        return t("copilot.reading");
      case "watching":
        return t("copilot.watching");
      case "idle":
      case "manualHint":
        return s.auto ? t("copilot.watching") : t("copilot.manualHint");
      case "noChat":
        return t("copilot.noChat");
      case "lastIsMine":
        return t("copilot.lastIsMine");
      case "noJudge":
        return noKeyring ? t("copilot.noKeyring") : t("copilot.noJudge");
      case "notConnected":
        return t("copilot.notConnected");
      case "failed":
        return t("copilot.failed", { error: view.message });
      default:
        return null;
    }
  })();

  const a = view.kind === "analysis" ? view.analysis : null;
  const danger = a ? dangerText(a) : null;
  const substance = a ? canBeSubstantive(a) : null;

  return (
    <div className="copilot-panel" data-testid="copilot-panel" style={{ opacity: s.opacity }}>
      <div className="copilot-head">
        <strong>{t("copilot.title")}</strong>
        {title && <span className="copilot-chat-title" data-testid="copilot-chat-title">{title}</span>}
        <div className="titlebar-spacer" />
        <button className="text-button" data-testid="copilot-reanalyze" onClick={() => void analyze(false)}>
          {t("copilot.reanalyze")}
        </button>
        <button className="text-button" data-testid="copilot-draft" disabled={drafting} onClick={() => void draft()}>
          {drafting ? t("copilot.drafting") : t("copilot.ready")}
        </button>
      </div>
      {status !== null && (
        <div className={`copilot-status ${view.kind === "failed" ? "error" : ""}`} data-testid="copilot-status">
          {status}
        </div>
      )}
      {a && (
        <div className="copilot-analysis" data-testid="copilot-analysis">
          {danger && (
            <span className={`copilot-chip danger-${Math.min(3, Math.floor((danger.level / Math.max(1, danger.max)) * 4))}`} data-testid="copilot-danger">
              {t("copilot.danger", { level: danger.level, max: danger.max })}
            </span>
          )}
          <span className="copilot-chip" data-testid="copilot-intent">
            {a.true_intent ? t(`copilot.intent.${a.true_intent}`, { defaultValue: a.true_intent }) : t("copilot.noIntent")}
          </span>
          {a.other_needs && (
            <span className="copilot-chip">
              {t("copilot.needsLabel")}: {t(`copilot.needs.${a.other_needs}`, { defaultValue: a.other_needs })}
            </span>
          )}
          {a.best_action && (
            <span className="copilot-chip" data-testid="copilot-action">
              {t("copilot.actionLabel")}: {t(`copilot.action.${a.best_action}`, { defaultValue: a.best_action })}
            </span>
          )}
          {substance !== null && (
            <span className="copilot-chip" data-testid="copilot-substance">
              {substance ? t("copilot.canBeSubstantive") : t("copilot.holdLine")}
            </span>
          )}
        </div>
      )}
      {candidates && (
        <div className="copilot-candidates" data-testid="copilot-candidates">
          <div className="copilot-label">{ranked ? t("copilot.candidates") : t("copilot.candidatesUnranked")}</div>
          {candidates.length === 0 && <div className="copilot-status">{t("copilot.empty")}</div>}
          {candidates.map((c, i) => (
            <div className="copilot-candidate" key={i} data-testid="copilot-candidate">
              <span className="copilot-candidate-text">{c.text}</span>
              {ranked && <span className="copilot-score">{Math.round(c.score * 100)}%</span>}
              <button className="text-button" onClick={() => void navigator.clipboard?.writeText(c.text).catch(() => {})}>
                {t("copilot.copy")}
              </button>
              <button className="text-button" data-testid="copilot-fill" title={t("copilot.fillHint")} onClick={() => p.onFill(c.text)}>
                {t("copilot.fill")}
              </button>
            </div>
          ))}
        </div>
      )}
      {transcript.length > 0 && (
        <div className="copilot-transcript">
          <button className="text-button" data-testid="copilot-transcript-toggle" onClick={() => setShowTranscript((v) => !v)}>
            {t("copilot.transcript")} · {showTranscript ? t("copilot.collapse") : t("copilot.expand")}
          </button>
          {showTranscript && (
            <div data-testid="copilot-transcript">
              {transcript.map((m, i) => (
                <div key={i} className={`copilot-msg ${m.from}`}>
                  <span className="copilot-who">{m.from === "me" ? t("copilot.me") : t("copilot.other")}</span> {m.text}
                </div>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
