// The file manager's window, in the stored theme.
import { readThemePreference, type KeyValueStore } from "../settings/store";
import type { Shell } from "../shell";
import { useResolvedTheme } from "../useTheme";
import { Toaster } from "../components/Toaster";
import { FileManager } from "../files/FileManager";

export function FileManagerWindow({ shell, store }: { shell: Shell; store: KeyValueStore }) {
  useResolvedTheme(readThemePreference(store));
  return (
    <div className="app file-manager">
      <FileManager shell={shell} store={store} />
      <Toaster />
    </div>
  );
}
