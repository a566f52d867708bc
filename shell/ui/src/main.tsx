import { createRoot } from "react-dom/client";
import { I18nextProvider, useTranslation } from "react-i18next";
import { shell } from "./shell";
import { pageStore, STORAGE_KEYS } from "./settings/store";
import { createI18n, initialLanguage } from "./i18n";
import { MainConsole } from "./windows/MainConsole";
import { SettingsWindow } from "./windows/SettingsWindow";
import { FileManagerWindow } from "./windows/FileManagerWindow";
import { probeMediaFacilities } from "./mirror/media";
import { backLabel } from "./open";
import "./styles.css";

declare global {
  interface Window {
    /// Run by the native shell once its main window has loaded.
    velmoraMediaProbe?: () => Promise<unknown>;
  }
}
window.velmoraMediaProbe = () => probeMediaFacilities();

const link = shell();
const store = pageStore();
const i18n = createI18n(initialLanguage(store.getItem(STORAGE_KEYS.language), navigator.language));
i18n.on("languageChanged", (lng) => document.documentElement.setAttribute("lang", lng));
document.documentElement.setAttribute("lang", i18n.language);

// A side window opened in place of the page it came from leads back there.
function BackBar({ to }: { to: string }) {
  const { t } = useTranslation();
  return (
    <nav className="back-bar">
      <button className="text-button" data-testid="back" onClick={() => window.location.assign(`/?window=${to}`)}>
        ← {t("common.back")}
      </button>
    </nav>
  );
}

const back = backLabel(location.search);

// The window's label chooses the screen; anything unknown is the main console.
function Screen() {
  switch (link.windowLabel) {
    case "settings":
      return <SettingsWindow shell={link} store={store} />;
    case "file-manager":
      return <FileManagerWindow shell={link} store={store} />;
    default:
      return <MainConsole shell={link} store={store} />;
  }
}

createRoot(document.getElementById("root")!).render(
  <I18nextProvider i18n={i18n}>
    {back && <BackBar to={back} />}
    <Screen />
  </I18nextProvider>,
);
