// A stand-in of the link for unit tests: commands answer from a table, events travel
// between every fake created on the same bus, like windows of one program.
import type { Channel, Shell, Unlisten } from "../shell";

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class EventBus {
  private shells = new Set<FakeShell>();
  join(s: FakeShell) {
    this.shells.add(s);
  }
  broadcast(event: string, payload: unknown) {
    for (const s of this.shells) s.deliver(event, payload);
  }
}

export class FakeShell implements Shell {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly emitted: { event: string; payload: unknown }[] = [];
  private listeners = new Map<string, Set<(p: unknown) => void>>();
  private nextChannel = 1;

  constructor(
    readonly windowLabel: string = "main",
    private readonly commands: Record<string, Handler> = {},
    readonly bus: EventBus = new EventBus(),
  ) {
    bus.join(this);
  }

  on(cmd: string, handler: Handler) {
    this.commands[cmd] = handler;
  }

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const h = this.commands[cmd];
    if (!h) throw new Error(`Command ${cmd} not found`);
    return (await h(args)) as T;
  }

  async windowOp<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.invoke<T>(`window:${op}`, args);
  }

  listen<T>(event: string, handler: (payload: T) => void): Unlisten {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const h = handler as (p: unknown) => void;
    set.add(h);
    return () => set!.delete(h);
  }

  emit(event: string, payload: unknown = null) {
    this.emitted.push({ event, payload });
    // Through JSON, as on the real link.
    this.bus.broadcast(event, JSON.parse(JSON.stringify(payload ?? null)));
  }

  deliver(event: string, payload: unknown) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  channel<T>(): Channel<T> {
    const id = this.nextChannel++;
    const c: Channel<T> = {
      id,
      onmessage: null,
      onbytes: null,
      close() {
        c.onmessage = null;
        c.onbytes = null;
      },
      toJSON: () => `__CHANNEL__:${id}`,
    };
    return c;
  }
}
