// The settings window: a mirror of the main window's settings; every edit is asked of
// the main window, which stores it and answers with the new state.
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { errorText, type Shell } from "../shell";
import { SettingsWindowState } from "../settings/protocol";
import { CODECS, PRESETS, QUICK_ACTIONS, RESOLUTIONS, type KeyValueStore } from "../settings/store";
import { chooseLanguage, LANGUAGES, type Language } from "../i18n";
import { resolveTheme, systemPrefersDark, applyTheme } from "../theme";
import { CommitInput, PathText, Section, Select, Slider, Switch } from "../components/ui";
import { Toaster } from "../components/Toaster";
import { showToast } from "../toast";
import { logPathShown, SettingsPanel, tunnelDisabled } from "../settings/panel";
import type { InputMode, ScreenMode } from "../devices/devices";
import type { UnicodeMethod } from "../settings/store";
import { LocationSection } from "./settings/LocationSection";
import { CopilotSection } from "./settings/CopilotSection";
import { AgentSection } from "./settings/AgentSection";
import { followAnswer, hasDialogs } from "../open";

export function SettingsWindow({ shell, store }: { shell: Shell; store: KeyValueStore }) {
  const { t, i18n } = useTranslation();
  const model = useMemo(() => new SettingsWindowState(shell, store, (pref) => resolveTheme(pref, systemPrefersDark())), [shell, store]);
  const state = useSyncExternalStore(
    (fn) => model.subscribe(fn),
    () => model.current,
  );
  const [version, setVersion] = useState<{ name: string; version: string } | null>(null);
  const [dialogs, setDialogs] = useState(true);
  useEffect(() => {
    void hasDialogs(shell).then(setDialogs);
  }, [shell]);
  const panel = useMemo(
    () =>
      new SettingsPanel({
        shell,
        store,
        toast: (m, type) => void showToast(m, type),
        t: (k, v) => i18n.t(k, v),
        setIosInputMode: (mode) => model.setIosInputMode(mode),
      }),
    [shell, store, model, i18n],
  );
  const ps = useSyncExternalStore(
    (fn) => panel.subscribe(fn),
    () => panel.current,
  );

  useEffect(() => {
    void panel.load();
  }, [panel]);

  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);

  useEffect(() => {
    shell
      .windowOp<{ name: string; version: string }>("app_info")
      .then(setVersion)
      .catch(() => {});
  }, [shell]);

  // The iPhone selectors follow the connected iPhone's version.
  useEffect(() => panel.versionChanged(state.iosVersion), [panel, state.iosVersion]);

  // The window follows the main window's theme.
  useEffect(() => applyTheme(document.documentElement, state.theme), [state.theme]);

  // The window's title is the word for settings, in the language shown.
  useEffect(() => {
    const update = () => {
      document.title = i18n.t("common.settings");
    };
    update();
    i18n.on("languageChanged", update);
    return () => i18n.off("languageChanged", update);
  }, [i18n]);

  const setLanguage = (lang: Language) => {
    chooseLanguage(i18n, store, lang);
    model.setLanguage(lang);
  };

  // The copilot section edits the member as it is now, keys included.
  const currentCopilot = useCallback(() => model.current.settings.copilot, [model]);
  const updateCopilot = useCallback((c: Record<string, unknown>) => model.updateSetting("copilot", c), [model]);

  const helpFeedback = () =>
    shell.invoke("open_homepage", {}).then(
      (answer) => void followAnswer(answer, shell.windowLabel),
      (e) => void showToast(errorText(e)),
    );

  const s = state.settings;
  const dimmed = !!s.adaptive;
  const actions = state.viewOnly ? (["record"] as const) : QUICK_ACTIONS;
  const noTunnel = tunnelDisabled(state.iosVersion);

  return (
    <div className="app settings-window">
      <div className="settings-scroll">
        <div className="settings-group" data-testid="language-section">
          <div className="group-title">{t("settings.language")}</div>
          <div className="button-row">
            {LANGUAGES.map((l) => (
              <button
                key={l.value}
                className={`choice ${i18n.language === l.value ? "active" : ""}`}
                data-testid={`lang-${l.value}`}
                onClick={() => setLanguage(l.value)}
              >
                {l.label}
              </button>
            ))}
          </div>
        </div>

        <div className="settings-group" data-testid="autostart-section">
          <div className="row">
            <div>
              <div className="group-title">{t("settings.autostart")}</div>
              <div className="hint">{t("settings.autostartDesc")}</div>
            </div>
            <Switch
              checked={ps.autostart === true}
              disabled={ps.autostart === null}
              label={t("settings.autostart")}
              testId="autostart"
              onChange={(v) => void panel.setAutostart(v)}
            />
          </div>
        </div>

        <div className="settings-group" data-testid="file-log-section">
          <div className="row">
            <div>
              <div className="group-title">{t("settings.fileLog")}</div>
              <div className="hint">{t("settings.fileLogDesc")}</div>
            </div>
            <Switch
              checked={ps.fileLogging === true}
              disabled={ps.fileLogging === null}
              label={t("settings.fileLog")}
              testId="file-log"
              onChange={(v) => void panel.setFileLogging(v)}
            />
          </div>
          {logPathShown(ps) && (
            <div className="log-path" data-testid="log-path">
              <PathText path={ps.logPath ?? ""} />
            </div>
          )}
        </div>

        {!state.viewOnly && (
          <div className="settings-group" data-testid="presets-section">
            <div className="group-title">{t("settings.presets")}</div>
            <div className="button-row">
              {PRESETS.map((p) => (
                <button
                  key={p.name}
                  className={`choice ${state.activePreset === p.name ? "active" : ""}`}
                  data-testid={`preset-${p.name}`}
                  onClick={() => model.applyPreset(p.name)}
                >
                  {t(`settings.presetNames.${p.name}`)}
                </button>
              ))}
            </div>
            <div className="hint">{t("settings.reconnectHint")}</div>
          </div>
        )}

        {!state.viewOnly && (
          <Section title={t("settings.video")} testId="video-section">
            <div className={`row ${dimmed ? "dimmed" : ""}`}>
              <span>{t("settings.resolution")}</span>
              <Select
                value={String(s.max_size)}
                label={t("settings.resolution")}
                testId="resolution"
                disabled={dimmed}
                choices={RESOLUTIONS.map((r) => ({
                  value: String(r.value),
                  label: r.value === 0 ? t("common.native") : r.label,
                }))}
                onChange={(v) => model.updateSetting("max_size", Number(v))}
              />
            </div>
            <div className={`row ${dimmed ? "dimmed" : ""}`}>
              <span>
                {t("settings.maxFps")} <b>{s.max_fps}</b>
              </span>
              <Slider
                value={s.max_fps}
                min={15}
                max={120}
                step={5}
                disabled={dimmed}
                label={t("settings.maxFps")}
                testId="max-fps"
                onChange={(v) => model.updateSetting("max_fps", v)}
              />
            </div>
            <div className={`row ${dimmed ? "dimmed" : ""}`}>
              <span>
                {t("settings.bitrate")} <b>{Math.floor(s.video_bit_rate / 1_000_000)} Mbps</b>
              </span>
              <Slider
                value={s.video_bit_rate}
                min={1_000_000}
                max={32_000_000}
                step={1_000_000}
                disabled={dimmed}
                label={t("settings.bitrate")}
                testId="bitrate"
                onChange={(v) => model.updateSetting("video_bit_rate", v)}
              />
            </div>
            <div className="row">
              <span>{t("settings.codec")}</span>
              <Select
                value={s.video_codec}
                label={t("settings.codec")}
                choices={CODECS.map((c) => ({ value: c.value, label: c.label }))}
                onChange={(v) => model.updateSetting("video_codec", v)}
              />
            </div>
            <div className="row">
              <div>
                <div>{t("settings.adaptiveQuality")}</div>
                <div className="hint">{t("settings.adaptiveDesc")}</div>
              </div>
              <Switch
                checked={!!s.adaptive}
                label={t("settings.adaptiveQuality")}
                testId="adaptive"
                onChange={(v) => model.updateSetting("adaptive", v)}
              />
            </div>
          </Section>
        )}

        {!state.viewOnly && (
          <Section title={t("settings.audio")} testId="audio-section">
            <div className="row">
              <div>
                <div>{t("settings.forwardAudio")}</div>
                <div className="hint">{t("settings.requiresAndroid11")}</div>
              </div>
              <Switch
                checked={!!s.audio}
                label={t("settings.forwardAudio")}
                testId="audio"
                onChange={(v) => model.updateSetting("audio", v)}
              />
            </div>
          </Section>
        )}

        <Section title={t("settings.storage")} testId="storage-section">
          <div className="row">
            <span>{t("settings.saveLocation")}</span>
            {dialogs && (
              <button className="text-button" data-testid="browse-save" onClick={() => void panel.browse()}>
                {t("common.browse")}
              </button>
            )}
          </div>
          {!dialogs && (
            <label className="field">
              <span className="hint">{t("settings.typeSaveFolder")}</span>
              <CommitInput
                value={ps.savePath ?? ps.defaultDir ?? ""}
                label={t("settings.saveLocation")}
                testId="save-path-input"
                onCommit={(v) => panel.typeSavePath(v)}
              />
            </label>
          )}
          {ps.savePath !== null ? (
            <div className="row">
              <span className="log-path" data-testid="save-path">
                <PathText path={ps.savePath} />
              </span>
              <button className="text-button" data-testid="reset-save" onClick={() => panel.resetSavePath()}>
                {t("common.reset")}
              </button>
            </div>
          ) : (
            <div className="hint" data-testid="save-default">
              {panel.defaultSaveLine()}
            </div>
          )}
        </Section>

        <Section title={t("settings.toolbar")} testId="toolbar-section">
          <div className="hint">{t("settings.toolbarDesc")}</div>
          <div className="button-row wrap">
            {actions.map((a) => (
              <button
                key={a}
                className={`choice ${state.pinnedActions.includes(a) ? "active" : ""}`}
                aria-pressed={state.pinnedActions.includes(a)}
                data-testid={`pin-${a}`}
                onClick={() => model.togglePin(a)}
              >
                {t(`settings.quickActions.${a}`)}
              </button>
            ))}
          </div>
        </Section>

        <Section title={t("settings.iosSection")} defaultOpen={false} testId="ios-section">
          <div className="hint">{t("settings.iosTransportDesc")}</div>
          <div className="row">
            <span>{t("settings.iosScreenSource")}</span>
            <Select<ScreenMode>
              value={ps.screenMode}
              label={t("settings.iosScreenSource")}
              testId="ios-screen-mode"
              choices={[
                { value: "airplay", label: t("settings.screenAirplay") },
                { value: "tunnel", label: t("settings.screenTunnel"), disabled: noTunnel },
              ]}
              onChange={(v) => panel.setScreenMode(v, state.iosConnected)}
            />
          </div>
          <div className="row">
            <span>{t("settings.iosInputSource")}</span>
            <Select<InputMode>
              value={ps.inputMode}
              label={t("settings.iosInputSource")}
              testId="ios-input-mode"
              choices={[
                { value: "bridge", label: t("settings.inputBridge") },
                { value: "tunnel", label: t("settings.inputTunnel"), disabled: noTunnel },
              ]}
              onChange={(v) => void panel.setInputMode(v)}
            />
          </div>
          <div className="row">
            <span>{t("settings.iosUnicodeMethod")}</span>
            <Select<UnicodeMethod>
              value={ps.unicodeMethod}
              label={t("settings.iosUnicodeMethod")}
              testId="ios-unicode-method"
              choices={[
                { value: "clipboard", label: t("settings.unicodeClipboard") },
                { value: "lectrix", label: t("settings.unicodeLectrix") },
              ]}
              onChange={(v) => void panel.setUnicodeMethod(v)}
            />
          </div>
          <div className="hint">{t("settings.iosUnicodeHint")}</div>
        </Section>

        <LocationSection shell={shell} store={store} />

        <CopilotSection shell={shell} copilot={s.copilot} current={currentCopilot} update={updateCopilot} />

        <AgentSection shell={shell} store={store} />

        <div className="settings-group" data-testid="help-section">
          <button className="text-button" data-testid="help-feedback" onClick={() => void helpFeedback()}>
            {t("settings.helpFeedback")}
          </button>
        </div>

        <footer className="settings-footer">
          {version && <span>{t("settings.version", { name: version.name, version: version.version })}</span>}
          <span>{t("settings.changesLive")}</span>
        </footer>
      </div>
      <Toaster />
    </div>
  );
}
