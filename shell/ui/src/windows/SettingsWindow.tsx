// The settings window: a mirror of the main window's settings; every edit is asked of
// the main window, which stores it and answers with the new state.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Shell } from "../shell";
import { SettingsWindowState } from "../settings/protocol";
import { CODECS, PRESETS, QUICK_ACTIONS, RESOLUTIONS, type KeyValueStore } from "../settings/store";
import { chooseLanguage, LANGUAGES, type Language } from "../i18n";
import { resolveTheme, systemPrefersDark, applyTheme } from "../theme";
import { Section, Select, Slider, Switch } from "../components/ui";
import { Toaster } from "../components/Toaster";

export function SettingsWindow({ shell, store }: { shell: Shell; store: KeyValueStore }) {
  const { t, i18n } = useTranslation();
  const model = useMemo(() => new SettingsWindowState(shell, store, (pref) => resolveTheme(pref, systemPrefersDark())), [shell, store]);
  const state = useSyncExternalStore(
    (fn) => model.subscribe(fn),
    () => model.current,
  );
  const [version, setVersion] = useState<{ name: string; version: string } | null>(null);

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

  const s = state.settings;
  const dimmed = !!s.adaptive;
  const actions = state.viewOnly ? (["record"] as const) : QUICK_ACTIONS;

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

        <footer className="settings-footer">
          {version && <span>{t("settings.version", { name: version.name, version: version.version })}</span>}
          <span>{t("settings.changesLive")}</span>
        </footer>
      </div>
      <Toaster />
    </div>
  );
}
