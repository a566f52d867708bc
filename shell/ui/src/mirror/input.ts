// The mirror's input: pointer, wheel, keys and text become the session's input
// commands; every input is offered to the macro recorder first.
import { errorText, type Shell } from "../shell";
import type { ToastType } from "../toast";

/// Android key codes of the keys that do not type a character.
export const SPECIAL_KEYS: Readonly<Record<string, number>> = {
  Enter: 66,
  Backspace: 67,
  Delete: 112,
  ArrowUp: 19,
  ArrowDown: 20,
  ArrowLeft: 21,
  ArrowRight: 22,
  Escape: 111,
  Tab: 61,
};

export type InputRecord =
  | { type: "touch"; action: "down" | "move" | "up"; x: number; y: number }
  | { type: "scroll"; x: number; y: number; dx: number; dy: number }
  | { type: "text"; text: string }
  | { type: "key"; keycode: number; action: "down" }
  | { type: "button"; button: string };

/// Fractions of the shown picture, from its top-left corner.
export function pictureFraction(clientX: number, clientY: number, rect: { left: number; top: number; width: number; height: number }) {
  return { x: (clientX - rect.left) / rect.width, y: (clientY - rect.top) / rect.height };
}

/// One wheel notch: down (positive delta) scrolls by −1, anything else by +1.
export function wheelStep(deltaY: number): number {
  return deltaY > 0 ? -1 : 1;
}

export type KeyDecision = { kind: "ignore" } | { kind: "swallow" } | { kind: "text"; text: string } | { kind: "key"; keycode: number };

/// What a key press on the video area does. "ignore" lets the browser handle it.
export function decideKey(
  e: { key: string; ctrlKey: boolean; metaKey: boolean; isComposing?: boolean },
  composing: boolean,
  inputAllowed: boolean,
): KeyDecision {
  if (composing || e.isComposing || e.key === "Dead") return { kind: "ignore" };
  if ([...e.key].length === 1 && !e.ctrlKey && !e.metaKey) return { kind: "text", text: e.key };
  if (inputAllowed && e.key in SPECIAL_KEYS) return { kind: "key", keycode: SPECIAL_KEYS[e.key] };
  return { kind: "swallow" };
}

export function hasNonAscii(text: string): boolean {
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c < 0x20 || c > 0x7e) return true;
  }
  return false;
}

const two = (n: number) => String(n).padStart(2, "0");

/// "recording-20260105-090307.webm": local time, every field at its full width.
export function stampedName(prefix: string, when: Date, ext: string): string {
  const date = `${String(when.getFullYear()).padStart(4, "0")}${two(when.getMonth() + 1)}${two(when.getDate())}`;
  const time = `${two(when.getHours())}${two(when.getMinutes())}${two(when.getSeconds())}`;
  return `${prefix}${date}-${time}${ext}`;
}

export interface SessionView {
  connected: boolean;
  isIos: boolean;
  viewOnly: boolean;
  lectrixReady: boolean;
  inputViaTunnel: boolean;
}

export interface InputDeps {
  shell: Shell;
  session(): SessionView;
  toast(message: string, type?: ToastType): void;
  t(key: string, values?: Record<string, unknown>): string;
  record?(r: InputRecord): void;
}

export class MirrorInput {
  private failureShown = false;
  private asciiWarned = false;

  constructor(private readonly deps: InputDeps) {}

  /// A new connect warns again.
  clearWarnings() {
    this.failureShown = false;
    this.asciiWarned = false;
  }

  inputAllowed(): boolean {
    const s = this.deps.session();
    return s.connected && !s.viewOnly;
  }

  textAllowed(): boolean {
    const s = this.deps.session();
    return s.connected && (!s.viewOnly || (s.isIos && s.lectrixReady));
  }

  touch(action: "down" | "move" | "up", x: number, y: number) {
    if (!this.inputAllowed()) return;
    this.send({ type: "touch", action, x, y }, "send_touch", { action, x, y });
  }

  scroll(x: number, y: number, deltaY: number) {
    if (!this.inputAllowed()) return;
    const dy = wheelStep(deltaY);
    this.send({ type: "scroll", x, y, dx: 0, dy }, "send_scroll", { x, y, dx: 0, dy });
  }

  /// A single typed character.
  typeChar(text: string) {
    if (!this.textAllowed()) return;
    this.warnAscii(text);
    this.send({ type: "text", text }, "send_text", { text });
  }

  key(keycode: number) {
    if (!this.inputAllowed()) return;
    this.deps.record?.({ type: "key", keycode, action: "down" });
    void this.run("send_key", { keycode, action: "down" }).then(() => this.run("send_key", { keycode, action: "up" }));
  }

  sendText(text: string, enter: boolean) {
    if (!this.textAllowed()) return;
    this.warnAscii(text);
    this.send({ type: "text", text }, "send_text", { text, enter });
  }

  pressButton(button: string) {
    if (!this.inputAllowed()) return;
    this.send({ type: "button", button }, "press_button", { button });
  }

  private warnAscii(text: string) {
    const s = this.deps.session();
    if (this.asciiWarned || !s.isIos || s.lectrixReady || s.inputViaTunnel || !hasNonAscii(text)) return;
    this.asciiWarned = true;
    this.deps.toast(this.deps.t("toasts.asciiWarning"));
  }

  private send(record: InputRecord, cmd: string, args: Record<string, unknown>) {
    this.deps.record?.(record);
    void this.run(cmd, args);
  }

  private async run(cmd: string, args: Record<string, unknown>) {
    try {
      await this.deps.shell.invoke(cmd, args);
    } catch (e) {
      // Android input failures are silent; an iPhone's is shown once per connect.
      if (this.deps.session().isIos && !this.failureShown) {
        this.failureShown = true;
        this.deps.toast(this.deps.t("toasts.iphoneInputFailed", { error: errorText(e) }));
      }
    }
  }
}
