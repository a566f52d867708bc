// The console's one door to the back end: commands, events, frame channels and the
// window shell's own facilities, all over the loopback link's WebSocket.
//
// Messages are JSON texts (see the link in the shell's platform folder):
//   {"type":"invoke","id":N,"cmd":NAME,"args":{...}}  answered by {"type":"response",...}
//   {"type":"shell","id":N,"op":NAME,"args":{...}}    window-shell facilities
//   {"type":"listen"|"unlisten","event":NAME}, {"type":"emit","event":NAME,"payload":V}
// and the link sends {"type":"event",...}, {"type":"channel","channel":C,"message":V}
// and binary frames (4-byte big-endian channel number, then the bytes).

export type Unlisten = () => void;

/// A channel handed to a command as an argument; the back end streams messages on it.
export interface Channel<T = unknown> {
  readonly id: number;
  onmessage: ((message: T) => void) | null;
  onbytes: ((bytes: Uint8Array) => void) | null;
  /// Stops delivery; late messages are dropped.
  close(): void;
  /// How the channel travels inside a command's arguments.
  toJSON(): string;
}

export interface Shell {
  /// The label of the window this page runs in ("main", "settings", "file-manager").
  readonly windowLabel: string;
  /// Runs a named command with one object of camelCase arguments. Resolves to its
  /// JSON result; rejects with an Error whose message is the command's text.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /// Calls a facility of the window shell (app_info, open_url, reveal, pick_folder,
  /// pick_file, ...). Same answer rules as `invoke`.
  windowOp<T = unknown>(op: string, args?: Record<string, unknown>): Promise<T>;
  /// Listens to an event from any window or the back end.
  listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten;
  /// Broadcasts an event to every window (this one included when it listens).
  emit(event: string, payload?: unknown): void;
  /// A new frame channel for a command argument.
  channel<T = unknown>(): Channel<T>;
}

/// What a failed call rejects with: the command's text, and the kind of failure when
/// the back end names one (see ../failures.ts).
export class CommandError extends Error {
  constructor(
    message: string,
    readonly kind: string | null = null,
  ) {
    super(message);
  }
}

/// The text a failed call rejects with.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/// The window label a page was opened with; "main" when it cannot be read.
export function labelFromLocation(search: string): string {
  try {
    const label = new URLSearchParams(search).get("window");
    return label && label.length > 0 ? label : "main";
  } catch {
    return "main";
  }
}

type Pending = { resolve: (v: unknown) => void; reject: (e: Error) => void };

class ChannelImpl<T> implements Channel<T> {
  onmessage: ((message: T) => void) | null = null;
  onbytes: ((bytes: Uint8Array) => void) | null = null;
  constructor(
    readonly id: number,
    private readonly drop: (id: number) => void,
  ) {}
  close() {
    this.onmessage = null;
    this.onbytes = null;
    this.drop(this.id);
  }
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

const UNREACHABLE = "the back end is not reachable";

/// The real link: one WebSocket for the page's lifetime. Calls made before it opens
/// wait for it; calls outstanding when it closes fail.
export class LinkShell implements Shell {
  readonly windowLabel: string;
  private ws: WebSocket;
  private open = false;
  private closed = false;
  private nextId = 1;
  private nextChannel = 1;
  private waiting: string[] = [];
  private pending = new Map<number, Pending>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private channels = new Map<number, ChannelImpl<unknown>>();

  constructor(windowLabel: string, url: string) {
    this.windowLabel = windowLabel;
    this.ws = new WebSocket(url);
    this.ws.binaryType = "arraybuffer";
    this.ws.onopen = () => {
      this.open = true;
      for (const text of this.waiting) this.ws.send(text);
      this.waiting = [];
    };
    this.ws.onclose = () => {
      this.open = false;
      this.closed = true;
      this.waiting = [];
      for (const p of this.pending.values()) p.reject(new Error(UNREACHABLE));
      this.pending.clear();
    };
    this.ws.onmessage = (m) => this.receive(m.data);
  }

  /// The link of the page that runs in the shell.
  static forPage(): LinkShell {
    const label = labelFromLocation(location.search);
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    return new LinkShell(label, `${scheme}://${location.host}/link?window=${encodeURIComponent(label)}`);
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.call({ type: "invoke", cmd, args }) as Promise<T>;
  }

  windowOp<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.call({ type: "shell", op, args }) as Promise<T>;
  }

  listen<T>(event: string, handler: (payload: T) => void): Unlisten {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
      this.send({ type: "listen", event });
    }
    const h = handler as (payload: unknown) => void;
    set.add(h);
    return () => {
      const s = this.listeners.get(event);
      if (!s || !s.delete(h)) return;
      if (s.size === 0) {
        this.listeners.delete(event);
        this.send({ type: "unlisten", event });
      }
    };
  }

  emit(event: string, payload: unknown = null) {
    this.send({ type: "emit", event, payload });
  }

  channel<T>(): Channel<T> {
    const c = new ChannelImpl<unknown>(this.nextChannel++, (id) => this.channels.delete(id));
    this.channels.set(c.id, c);
    return c as unknown as Channel<T>;
  }

  private call(msg: Record<string, unknown>): Promise<unknown> {
    if (this.closed) return Promise.reject(new Error(UNREACHABLE));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.send({ ...msg, id });
    });
  }

  private send(msg: Record<string, unknown>) {
    if (this.closed) return;
    const text = JSON.stringify(msg);
    if (this.open) this.ws.send(text);
    else this.waiting.push(text);
  }

  private receive(data: unknown) {
    if (data instanceof ArrayBuffer) {
      if (data.byteLength < 4) return;
      const id = new DataView(data).getUint32(0);
      this.channels.get(id)?.onbytes?.(new Uint8Array(data, 4));
      return;
    }
    if (typeof data !== "string") return;
    let msg: { type?: string; [k: string]: unknown };
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (msg.type === "response") {
      const p = this.pending.get(msg.id as number);
      if (!p) return;
      this.pending.delete(msg.id as number);
      if (msg.ok) p.resolve(msg.value ?? null);
      else
        p.reject(
          new CommandError(
            typeof msg.error === "string" ? msg.error : String(msg.error),
            typeof msg.kind === "string" ? msg.kind : null,
          ),
        );
    } else if (msg.type === "event") {
      const set = this.listeners.get(msg.event as string);
      if (!set) return;
      for (const h of [...set]) {
        try {
          h(msg.payload);
        } catch (e) {
          console.error(`[link] listener of ${String(msg.event)} failed:`, e);
        }
      }
    } else if (msg.type === "channel") {
      this.channels.get(msg.channel as number)?.onmessage?.(msg.message);
    }
  }
}

let current: Shell | null = null;

/// The page's shell; tests put a fake in its place with `setShell`.
export function shell(): Shell {
  if (!current) current = LinkShell.forPage();
  return current;
}

export function setShell(s: Shell | null) {
  current = s;
}
