// Notices when level messages stop arriving while recording: a side is stale when
// its message count has not moved for `staleAfterMs`.

import { useEffect, useRef, useState, type RefObject } from 'react';

export const STALE_AFTER_MS = 2_000;
export const STALENESS_POLL_MS = 500;

interface Tracker {
  lastCount: number;
  lastAdvanceAt: number;
  stale: boolean;
}

const newTracker = (count: number): Tracker => ({ lastCount: count, lastAdvanceAt: Date.now(), stale: false });

function update(tracker: Tracker, count: number, now: number, staleAfterMs: number): void {
  if (count !== tracker.lastCount) {
    tracker.lastCount = count;
    tracker.lastAdvanceAt = now;
    tracker.stale = false;
  } else {
    tracker.stale = now - tracker.lastAdvanceAt >= staleAfterMs;
  }
}

export function useLevelStaleness(
  isRecording: boolean,
  systemEventCountRef: RefObject<number>,
  micEventCountRef: RefObject<number>,
  expectMic: boolean,
  staleAfterMs: number = STALE_AFTER_MS,
  pollMs: number = STALENESS_POLL_MS,
): boolean {
  const [stale, setStale] = useState(false);
  const system = useRef<Tracker | null>(null);
  const mic = useRef<Tracker | null>(null);

  useEffect(() => {
    if (!isRecording) {
      system.current = null;
      mic.current = null;
      setStale(false);
      return;
    }
    system.current ??= newTracker(systemEventCountRef.current);
    const report = () => setStale(Boolean(system.current?.stale) || Boolean(mic.current?.stale));
    if (expectMic) {
      mic.current ??= newTracker(micEventCountRef.current);
    } else {
      mic.current = null;
      report();
    }
    const timer = setInterval(() => {
      const now = Date.now();
      if (system.current) update(system.current, systemEventCountRef.current, now, staleAfterMs);
      if (mic.current) update(mic.current, micEventCountRef.current, now, staleAfterMs);
      report();
    }, pollMs);
    return () => clearInterval(timer);
  }, [isRecording, expectMic, systemEventCountRef, micEventCountRef, staleAfterMs, pollMs]);

  return isRecording ? stale : false;
}
