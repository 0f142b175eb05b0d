// A scripted fake of the native side for Vitest. The setup file swaps the page's
// bridge for this one, so hooks and components talk to a `FakeNative` that each test
// scripts: a reply, a failure or a held call per command, events on demand, and a log
// of every call.

import type { EventHandler, UnlistenFn } from '../../src/native/bridge';

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: string) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: string) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type Handler = (args: Record<string, unknown>, call: FakeCall) => unknown;

/** A per-call channel that opens, like the page's, when a call carrying it is sent,
 *  and stays open in the fake's registry until the page closes it; once closed, no
 *  later call opens it again. */
export class FakeChannel<T = unknown> {
  static nextId = 1;
  readonly id = FakeChannel.nextId++;
  onmessage: ((message: T) => void) | null = null;
  closed = false;

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
  }

  close(): void {
    this.closed = true;
    this.onmessage = null;
    fakeNative().openChannels.delete(this.id);
  }

  toJSON(): { __channel: number } {
    if (!this.closed) fakeNative().openChannels.set(this.id, this as FakeChannel<unknown>);
    return { __channel: this.id };
  }

  /** Delivers one message as the native side would; a closed channel takes none. */
  send(message: T): void {
    if (!this.closed) this.onmessage?.(message);
  }
}

export class FakeNative {
  readonly calls: FakeCall[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly held = new Map<string, Deferred[]>();
  private readonly listeners = new Map<string, Set<EventHandler<unknown>>>();
  /** Listen registrations wait for this when set (a registration still in flight). */
  listenGate: Promise<void> | null = null;
  /** The channels that calls have opened and the page has not closed, by id. */
  readonly openChannels = new Map<number, FakeChannel<unknown>>();

  /** Answers every call of `cmd` with `value`, or with what `fn(args)` returns. */
  reply(cmd: string, valueOrFn: unknown): this {
    const handler: Handler =
      typeof valueOrFn === 'function' ? (valueOrFn as Handler) : () => structuredClone(valueOrFn);
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Answers calls of `cmd` with the given values in turn; the last one repeats. */
  replySequence(cmd: string, values: unknown[]): this {
    let index = 0;
    return this.reply(cmd, () => structuredClone(values[Math.min(index++, values.length - 1)]));
  }

  /** Fails every call of `cmd` with the bare error text. */
  fail(cmd: string, error: string): this {
    this.handlers.set(cmd, () => Promise.reject(error));
    return this;
  }

  /** Holds every call of `cmd` until the test settles it through `pending(cmd)`. */
  hold(cmd: string): this {
    this.handlers.set(cmd, () => {
      const d = deferred();
      const list = this.held.get(cmd) ?? [];
      list.push(d);
      this.held.set(cmd, list);
      return d.promise;
    });
    return this;
  }

  /** The held calls of `cmd`, oldest first. */
  pending(cmd: string): Deferred[] {
    return this.held.get(cmd) ?? [];
  }

  callsOf(cmd: string): FakeCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  lastCall(cmd: string): FakeCall {
    const list = this.callsOf(cmd);
    if (list.length === 0) throw new Error(`no call of ${cmd}`);
    return list[list.length - 1];
  }

  /** The channel passed as `key` in the latest call of `cmd`. */
  channelOf<T = unknown>(cmd: string, key: string): FakeChannel<T> {
    return this.lastCall(cmd).args[key] as FakeChannel<T>;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  invoke = <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    const call = { cmd, args };
    this.calls.push(call);
    try {
      // Serialised as the page's bridge sends a call: channels open on the way.
      JSON.stringify(args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args, call)) as Promise<T>;
    } catch (error) {
      return Promise.reject(String(error));
    }
  };

  listen = async <T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> => {
    if (this.listenGate) await this.listenGate;
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const entry = handler as EventHandler<unknown>;
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };
}

// Kept on the global object, so modules imported again after `vi.resetModules()` (a
// simulated page load) still reach the test's fake.
const holder = globalThis as typeof globalThis & { __vlFakeNative?: FakeNative };

/** The fake that the page's bridge talks to in this test. */
export function fakeNative(): FakeNative {
  holder.__vlFakeNative ??= new FakeNative();
  return holder.__vlFakeNative;
}

/** Starts every test with a fresh fake. */
export function resetFakeNative(): FakeNative {
  holder.__vlFakeNative = new FakeNative();
  return holder.__vlFakeNative;
}

/** Scripts the store plugin over an in-memory file: load gives a resource id, get
 *  answers [value, exists], set writes. Returns the file's contents. */
export function installFakeStore(fake: FakeNative, initial: Record<string, unknown> = {}): Map<string, unknown> {
  const file = new Map<string, unknown>(Object.entries(initial));
  fake.reply('plugin:store|load', () => 1);
  fake.reply('plugin:store|get', (args: Record<string, unknown>) => {
    const key = String(args.key);
    return [file.has(key) ? structuredClone(file.get(key)) : null, file.has(key)];
  });
  fake.reply('plugin:store|set', (args: Record<string, unknown>) => {
    file.set(String(args.key), structuredClone(args.value));
    return null;
  });
  return file;
}
