import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { shell } from "./shell";
import { pageStore, STORAGE_KEYS } from "./settings/store";
import { createI18n, initialLanguage } from "./i18n";
import { MainConsole } from "./windows/MainConsole";
import { SettingsWindow } from "./windows/SettingsWindow";
import { FileManagerWindow } from "./windows/FileManagerWindow";
import { probeMediaFacilities } from "./mirror/media";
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
    <Screen />
  </I18nextProvider>,
);
