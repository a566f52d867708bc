// The colour theme: a stored preference ("light", "dark" or "auto") and the theme in
// force, which for "auto" follows the system's colour-scheme preference live.
import type { ThemePreference } from "./settings/store";
import type { ResolvedTheme } from "./settings/protocol";

export const THEME_CYCLE: Record<ThemePreference, ThemePreference> = { light: "dark", dark: "auto", auto: "light" };

/// The tooltip's key of the theme button for a preference.
export const THEME_LABEL_KEY: Record<ThemePreference, string> = {
  light: "common.light",
  dark: "common.dark",
  auto: "common.system",
};

export function resolveTheme(pref: ThemePreference, systemDark: boolean): ResolvedTheme {
  if (pref === "auto") return systemDark ? "dark" : "light";
  return pref;
}

/// Sets the theme on the page root.
export function applyTheme(root: HTMLElement, theme: ResolvedTheme) {
  root.setAttribute("data-theme", theme);
  root.classList.toggle("dark", theme === "dark");
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

/// Calls `fn` whenever the system's preference changes; returns the unsubscribe.
export function watchSystemTheme(fn: (dark: boolean) => void): () => void {
  let mq: MediaQueryList;
  try {
    mq = window.matchMedia(DARK_QUERY);
  } catch {
    return () => {};
  }
  const h = (e: MediaQueryListEvent) => fn(e.matches);
  mq.addEventListener("change", h);
  return () => mq.removeEventListener("change", h);
}
