// The file manager's window. Its screen arrives with the file-manager commands; until
// then the window shows only the program's name in the stored theme.
import { useTranslation } from "react-i18next";
import { readThemePreference, type KeyValueStore } from "../settings/store";
import { useResolvedTheme } from "../useTheme";
import { Toaster } from "../components/Toaster";

export function FileManagerWindow({ store }: { store: KeyValueStore }) {
  const { t } = useTranslation();
  useResolvedTheme(readThemePreference(store));
  return (
    <div className="app file-manager">
      <main className="welcome">
        <img className="logo" src="./logo.svg" alt="" />
        <h1>{t("common.appName")}</h1>
      </main>
      <Toaster />
    </div>
  );
}
