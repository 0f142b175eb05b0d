// The page's side of the bridge: calls, per-call channels and events over the
// object that the shell injects as `window.__VL_IPC__`.

export type NativeMessage =
  | { id: number | null; ok: true; value: unknown }
  | { id: number | null; ok: false; error: string }
  | { channel: number; message: unknown }
  | { event: string; payload: unknown };

export interface NativeIpc {
  post(message: object): void;
  subscribe(fn: (message: NativeMessage) => void): void;
}

declare global {
  interface Window {
    __VL_IPC__?: NativeIpc;
  }
}

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => void;

const BRIDGE_UNAVAILABLE = 'native bridge is unavailable';

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

let connectedTo: NativeIpc | null = null;
let nextCallId = 1;
let nextChannelId = 1;
const pendingCalls = new Map<number, PendingCall>();
const openChannels = new Map<number, Channel<unknown>>();
const eventHandlers = new Map<string, Set<EventHandler<unknown>>>();

function deliver(message: NativeMessage): void {
  if (message === null || typeof message !== 'object') return;
  if ('channel' in message) {
    const channel = openChannels.get(message.channel);
    channel?.onmessage?.(message.message);
    return;
  }
  if ('event' in message) {
    const handlers = eventHandlers.get(message.event);
    if (!handlers) return;
    for (const handler of [...handlers]) handler({ event: message.event, payload: message.payload });
    return;
  }
  if ('ok' in message && typeof message.id === 'number') {
    const call = pendingCalls.get(message.id);
    if (!call) return;
    pendingCalls.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(String(message.error));
  }
}

function connection(): NativeIpc | null {
  const ipc = typeof window === 'undefined' ? undefined : window.__VL_IPC__;
  if (!ipc) return null;
  if (connectedTo !== ipc) {
    connectedTo = ipc;
    ipc.subscribe(deliver);
  }
  return ipc;
}

/** A per-call channel: pass it inside a call's arguments, receive its messages in order. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: ((message: T) => void) | null = null;
  private closed = false;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    if (onmessage) this.onmessage = onmessage;
  }

  /** Stops delivery for good: later messages for this channel are ignored, and a call
   *  that carries it afterwards no longer opens it. */
  close(): void {
    this.closed = true;
    openChannels.delete(this.id);
    this.onmessage = null;
  }

  toJSON(): { __channel: number } {
    if (!this.closed) openChannels.set(this.id, this as Channel<unknown>);
    return { __channel: this.id };
  }
}

/** Calls a native command; resolves with its value, rejects with the bare error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = connection();
  if (!ipc) return Promise.reject(BRIDGE_UNAVAILABLE);
  const id = nextCallId++;
  return new Promise<T>((resolve, reject) => {
    pendingCalls.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      // Channels serialise themselves as {"__channel":K} and are opened on the way.
      ipc.post(JSON.parse(JSON.stringify({ id, cmd, args })) as object);
    } catch (error) {
      pendingCalls.delete(id);
      reject(String(error));
    }
  });
}

/** Listens to a native event; resolves with the function that ends the subscription. */
export function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  connection();
  let handlers = eventHandlers.get(event);
  if (!handlers) {
    handlers = new Set();
    eventHandlers.set(event, handlers);
  }
  const entry = handler as EventHandler<unknown>;
  handlers.add(entry);
  const unlisten = () => {
    const current = eventHandlers.get(event);
    current?.delete(entry);
    if (current && current.size === 0) eventHandlers.delete(event);
  };
  return Promise.resolve(unlisten);
}
