// Windows and links in a shell without a display: the command answers the address
// and the page opens it itself, in a new tab, or, where the page is driven by an
// automated browser (which keeps one page), in this page with a way back.
import type { Shell } from "./shell";

/// The address a command answered, when it is one this page may open: a web address,
/// or one of the console's own windows on this origin.
export function addressOf(answer: unknown): string | null {
  const url = typeof answer === "object" && answer !== null ? (answer as { url?: unknown }).url : undefined;
  if (typeof url !== "string") return null;
  if (/^https?:\/\//i.test(url)) return url;
  if (/^\/\?window=[a-z-]+$/.test(url)) return url;
  return null;
}

/// The page of a console window opened in place carries the window it came from.
export function backLabel(search: string): string | null {
  try {
    const back = new URLSearchParams(search).get("back");
    return back && /^[a-z-]+$/.test(back) ? back : null;
  } catch {
    return null;
  }
}

export interface Opener {
  automated: boolean;
  current: string;
  openTab(url: string): void;
  go(url: string): void;
}

const pageOpener = (current: string): Opener => ({
  automated: typeof navigator !== "undefined" && navigator.webdriver === true,
  current,
  openTab: (url) => void window.open(url, "_blank", "noopener"),
  go: (url) => window.location.assign(url),
});

/// Opens what the answer names; false when it names nothing (the shell opened it).
export function followAnswer(answer: unknown, current: string, opener: Opener = pageOpener(current)): boolean {
  const url = addressOf(answer);
  if (url === null) return false;
  const own = url.startsWith("/");
  if (own && opener.automated) opener.go(`${url}&back=${encodeURIComponent(opener.current)}`);
  else opener.openTab(url);
  return true;
}

let facts: Promise<{ display: boolean; dialogs: boolean }> | null = null;

function shellFacts(shell: Shell) {
  if (!facts)
    facts = shell.windowOp<{ display?: unknown; dialogs?: unknown }>("app_info").then(
      (i) => ({ display: !(i && i.display === false), dialogs: !(i && i.dialogs === false) }),
      () => ({ display: true, dialogs: true }),
    );
  return facts;
}

/// Whether the shell shows native windows (and so has an opener).
export function hasDisplay(shell: Shell): Promise<boolean> {
  return shellFacts(shell).then((f) => f.display);
}

/// Whether the shell's file and folder dialogs answer; without them the page asks
/// for a path as text and sends its own files over the link.
export function hasDialogs(shell: Shell): Promise<boolean> {
  return shellFacts(shell).then((f) => f.dialogs);
}
