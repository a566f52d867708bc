// The main window: welcome screen with the device list, the mirror, and everything
// that owns the stream settings.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { errorText, type Shell } from "../shell";
import { MainSettings } from "../settings/protocol";
import {
  mcpEnabled,
  mcpPort,
  readThemePreference,
  readUnicodeMethod,
  STORAGE_KEYS,
  type KeyValueStore,
  type ThemePreference,
} from "../settings/store";
import { THEME_CYCLE, THEME_LABEL_KEY } from "../theme";
import { useResolvedTheme } from "../useTheme";
import { showToast } from "../toast";
import { Toaster } from "../components/Toaster";
import type { Language } from "../i18n";

/// Start-up calls of the main console, in order; their failures are ignored.
export async function startMainConsole(shell: Shell, store: KeyValueStore) {
  try {
    await shell.invoke("set_unicode_text_default", { method: readUnicodeMethod(store) });
  } catch {
    /* the default method stays as it is */
  }
  if (mcpEnabled(store)) {
    // A port that is no decimal number gives no server, like a failed start.
    const port = mcpPort(store);
    if (port !== null) {
      try {
        await shell.invoke("start_mcp_server", { port });
      } catch {
        /* no agent server this run */
      }
    }
  }
}

export function MainConsole({ shell, store }: { shell: Shell; store: KeyValueStore }) {
  const { t, i18n } = useTranslation();
  const [themePref, setThemePref] = useState<ThemePreference>(() => readThemePreference(store));
  const theme = useResolvedTheme(themePref);

  const settings = useMemo(
    () =>
      new MainSettings(shell, store, {
        language: (lang) => void i18n.changeLanguage(lang as Language),
      }),
    [shell, store, i18n],
  );
  useSyncExternalStore(
    (fn) => settings.subscribe(fn),
    () => settings.current,
  );

  useEffect(() => {
    settings.start();
    void startMainConsole(shell, store);
    return () => settings.stop();
  }, [settings, shell, store]);

  useEffect(() => settings.setFacts({ theme }), [settings, theme]);

  const cycleTheme = () => {
    const next = THEME_CYCLE[themePref];
    store.setItem(STORAGE_KEYS.theme, next);
    setThemePref(next);
  };

  const openSettings = () => {
    shell.invoke("open_settings_window").catch((e) => showToast(errorText(e)));
  };

  return (
    <div className="app main-console">
      <header className="titlebar" data-testid="titlebar">
        <div className="titlebar-spacer" />
        <button className="icon-button" data-testid="theme-button" title={t(THEME_LABEL_KEY[themePref])} onClick={cycleTheme}>
          {themePref === "light" ? "☀" : themePref === "dark" ? "☾" : "◐"}
        </button>
        <button className="text-button" data-testid="open-settings" onClick={openSettings}>
          {t("common.settings")}
        </button>
      </header>
      <main className="welcome">
        <img className="logo" src="./logo.svg" alt="" />
        <h1>{t("common.appName")}</h1>
        <p className="tagline">{t("welcome.tagline")}</p>
      </main>
      <Toaster />
    </div>
  );
}
