import { useEffect, useState } from "react";
import { applyTheme, resolveTheme, systemPrefersDark, watchSystemTheme } from "./theme";
import type { ThemePreference } from "./settings/store";
import type { ResolvedTheme } from "./settings/protocol";

/// The theme in force for a preference, following the system live for "auto", and
/// set on the page root.
export function useResolvedTheme(pref: ThemePreference): ResolvedTheme {
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  useEffect(() => watchSystemTheme(setSystemDark), []);
  const resolved = resolveTheme(pref, systemDark);
  useEffect(() => applyTheme(document.documentElement, resolved), [resolved]);
  return resolved;
}
