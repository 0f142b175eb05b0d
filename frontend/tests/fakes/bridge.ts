// Stands in for src/native/bridge.ts under Vitest: every call goes to the current fake.
import type { EventHandler } from '../../src/native/bridge';
import { FakeChannel, fakeNative } from './native';

export const Channel = FakeChannel;

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return fakeNative().invoke<T>(cmd, args);
}

export function listen<T>(event: string, handler: EventHandler<T>) {
  return fakeNative().listen<T>(event, handler);
}
