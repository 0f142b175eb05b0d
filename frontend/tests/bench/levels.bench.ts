// The level path: 10^6 level messages delivered through the page's bridge to the
// channels of useLevelChannels, next to a bare channel whose callback only stores the
// number. Same messages, same delivery, same statistics, in the same run. Printed:
// messages per second, the heap the run left behind before and after a collection,
// and the collections the run caused (none means it allocated nothing that survived
// a young-generation cycle).
import { renderHook } from '@testing-library/react';
import { PerformanceObserver } from 'node:perf_hooks';
import { expect, it } from 'vitest';
import { useLevelChannels } from '../../src/levels';
import { Channel, invoke } from '../../src/native';
import type { AudioLevelMessage } from '../../src/native';
import type { NativeMessage } from '../../src/native/bridge';

const N = 1_000_000;
const WARMUP = 100_000;
const RING = 1024;

declare const gc: () => void;

let deliver: (message: NativeMessage) => void = () => {};
window.__VL_IPC__ = {
  post: () => {},
  subscribe: (fn) => {
    deliver = fn;
  },
};

/** Envelopes made ahead, so the loop itself allocates nothing. */
function envelopes(channel: Channel<AudioLevelMessage>, stream: AudioLevelMessage['stream']): NativeMessage[] {
  void invoke('start_mic_capture', { sessionId: 'bench', onLevel: channel }).catch(() => {});
  return Array.from({ length: RING }, (_, i) => {
    const level = (i % 100) / 100;
    return { channel: channel.id, message: { stream, level, peak: i % 7 === 0 ? 0 : level } };
  });
}

let collections = 0;
const observer = new PerformanceObserver((list) => {
  collections += list.getEntries().length;
});
observer.observe({ entryTypes: ['gc'] });

async function measure(name: string, ring: NativeMessage[]) {
  for (let i = 0; i < WARMUP; i++) deliver(ring[i & (RING - 1)]);
  gc();
  await new Promise((resolve) => setTimeout(resolve, 0));
  const before = process.memoryUsage().heapUsed;
  const collectionsBefore = collections;
  const t0 = performance.now();
  for (let i = 0; i < N; i++) deliver(ring[i & (RING - 1)]);
  const t1 = performance.now();
  const uncollected = process.memoryUsage().heapUsed - before;
  await new Promise((resolve) => setTimeout(resolve, 0));
  const during = collections - collectionsBefore;
  gc();
  const retained = process.memoryUsage().heapUsed - before;
  const rate = N / ((t1 - t0) / 1000);
  const kib = (bytes: number) => `${(bytes / 1024).toFixed(1).padStart(8)} KiB`;
  console.log(
    `${name.padEnd(34)} ${(rate / 1e6).toFixed(2).padStart(6)} M msg/s   heap +${kib(uncollected)} before GC, +${kib(retained)} after GC   collections ${during}`,
  );
  return { rate, uncollected, retained, during };
}

it('level path against a bare callback, 10^6 messages each', async () => {
  // The barest store of a number: a slot of a typed array.
  const stored = new Float64Array(1);
  const bare = new Channel<AudioLevelMessage>((m) => {
    stored[0] = m.level;
  });
  const { result } = renderHook(() => useLevelChannels());
  const levels = result.current;
  const micRing = envelopes(levels.createMicChannel(), 'mic');
  const systemRing = envelopes(levels.createSystemChannel(), 'system');
  const bareRing = envelopes(bare, 'mic');

  console.log(`level path, ${N.toLocaleString('en')} messages per row (Node ${process.version})`);
  await measure('bare callback (stores the level)', bareRing);
  await measure('useLevelChannels mic channel', micRing);
  await measure('useLevelChannels system channel', systemRing);
  observer.disconnect();

  expect(stored[0]).toBeGreaterThanOrEqual(0);
  expect(levels.micEventCountRef.current).toBe(N + WARMUP);
  expect(levels.systemEventCountRef.current).toBe(N + WARMUP);
});
