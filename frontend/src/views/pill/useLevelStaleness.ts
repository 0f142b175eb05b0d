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

interface Flags {
  system: boolean;
  mic: boolean;
}

const FRESH: Flags = { system: false, mic: false };

export function useLevelStaleness(
  isRecording: boolean,
  systemEventCountRef: RefObject<number>,
  micEventCountRef: RefObject<number>,
  expectMic: boolean,
  staleAfterMs: number = STALE_AFTER_MS,
  pollMs: number = STALENESS_POLL_MS,
): boolean {
  // Each side's flag as last polled; the report combines them, so a microphone that
  // stops being expected leaves the system flag reported at once.
  const [flags, setFlags] = useState<Flags>(FRESH);
  const [inputs, setInputs] = useState({ isRecording, expectMic });
  if (inputs.isRecording !== isRecording || inputs.expectMic !== expectMic) {
    setInputs({ isRecording, expectMic });
    if (isRecording !== inputs.isRecording) setFlags(FRESH);
    else if (expectMic && !inputs.expectMic) setFlags((current) => ({ ...current, mic: false }));
  }
  const system = useRef<Tracker | null>(null);
  const mic = useRef<Tracker | null>(null);

  useEffect(() => {
    if (!isRecording) {
      system.current = null;
      mic.current = null;
      return;
    }
    system.current ??= newTracker(systemEventCountRef.current);
    if (expectMic) mic.current ??= newTracker(micEventCountRef.current);
    else mic.current = null;
    const timer = setInterval(() => {
      const now = Date.now();
      if (system.current) update(system.current, systemEventCountRef.current, now, staleAfterMs);
      if (mic.current) update(mic.current, micEventCountRef.current, now, staleAfterMs);
      const next: Flags = { system: Boolean(system.current?.stale), mic: Boolean(mic.current?.stale) };
      setFlags((current) => (current.system === next.system && current.mic === next.mic ? current : next));
    }, pollMs);
    return () => clearInterval(timer);
  }, [isRecording, expectMic, systemEventCountRef, micEventCountRef, staleAfterMs, pollMs]);

  return isRecording && (flags.system || (expectMic && flags.mic));
}
