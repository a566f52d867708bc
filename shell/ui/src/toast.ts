// Short messages at the bottom of the window. Every command failure is shown here
// with the command's text unchanged.
export type ToastType = "error" | "info";

export interface Toast {
  id: number;
  message: string;
  type: ToastType;
  /// One line naming what the user can do about it; such a toast stays until dismissed.
  fix?: string;
}

type Timers = {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
};

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class ToastStore {
  private toasts: Toast[] = [];
  private nextId = 1;
  private timers = new Map<number, unknown>();
  private subscribers = new Set<() => void>();

  constructor(private readonly clock: Timers = realTimers) {}

  /// Adds a toast and returns its id (counting from 1). A duration of 0 keeps it
  /// until it is dismissed.
  show(message: string, type: ToastType = "error", duration = 4000): number {
    const id = this.nextId++;
    this.toasts = [...this.toasts, { id, message: String(message), type }];
    if (duration > 0) this.timers.set(id, this.clock.set(() => this.dismiss(id), duration));
    this.changed();
    return id;
  }

  /// A failure the user must act on: it stays until dismissed, with its fix below.
  showAction(message: string, fix: string): number {
    const id = this.nextId++;
    this.toasts = [...this.toasts, { id, message: String(message), type: "error", fix }];
    this.changed();
    return id;
  }

  /// Replaces the message and, when given, the type; an unknown id changes nothing.
  update(id: number, message: string, type?: ToastType) {
    if (!this.toasts.some((t) => t.id === id)) return;
    this.toasts = this.toasts.map((t) => (t.id === id ? { ...t, message: String(message), type: type ?? t.type } : t));
    this.changed();
  }

  dismiss(id: number) {
    const timer = this.timers.get(id);
    if (timer !== undefined) {
      this.clock.clear(timer);
      this.timers.delete(id);
    }
    if (!this.toasts.some((t) => t.id === id)) return;
    this.toasts = this.toasts.filter((t) => t.id !== id);
    this.changed();
  }

  has(id: number): boolean {
    return this.toasts.some((t) => t.id === id);
  }

  /// Oldest first: the newest shows last.
  list(): Toast[] {
    return this.toasts;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private changed() {
    for (const fn of [...this.subscribers]) fn();
  }
}

export const toasts = new ToastStore();

export function showToast(message: string, type: ToastType = "error", duration = 4000): number {
  return toasts.show(message, type, duration);
}

export function showActionToast(message: string, fix: string): number {
  return toasts.showAction(message, fix);
}

export function updateToast(id: number, message: string, type?: ToastType) {
  toasts.update(id, message, type);
}

export function dismissToast(id: number) {
  toasts.dismiss(id);
}
