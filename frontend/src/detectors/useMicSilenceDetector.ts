import { type RefObject, useEffect, useRef, useState } from 'react';
import type { MicEvidence } from '../levels';

/** Steady digital silence this long raises the flag. */
export const MIC_SILENT_STREAK_MS = 10_000;
/** A pause in messages longer than this ends a silent streak. */
export const MIC_STREAK_GAP_MS = 2_000;
export const MIC_SILENCE_POLL_MS = 500;

interface Baseline {
  generation: number;
  events: number;
  signalEvents: number;
  streakStartAt: number | null;
  lastZeroAt: number | null;
}

export interface MicSilenceOptions {
  enabled: boolean;
  capturing: boolean;
  micEvidenceRef: RefObject<MicEvidence>;
}

/** Whether an open microphone delivers nothing but digital zeros. */
export function useMicSilenceDetector({ enabled, capturing, micEvidenceRef }: MicSilenceOptions): boolean {
  const [silent, setSilent] = useState(false);
  const lastSet = useRef(false);
  const baseline = useRef<Baseline | null>(null);

  useEffect(() => {
    const setFlag = (value: boolean) => {
      if (lastSet.current === value) return;
      lastSet.current = value;
      setSilent(value);
    };
    if (!enabled) {
      baseline.current = null;
      setFlag(false);
      return;
    }
    const tick = () => {
      const window = micEvidenceRef.current;
      const now = Date.now();
      let base = baseline.current;
      if (base === null || base.generation !== window.generation) {
        base = { generation: window.generation, events: 0, signalEvents: 0, streakStartAt: null, lastZeroAt: null };
        baseline.current = base;
      }
      const newMessages = window.events - base.events;
      const newSignal = window.signalEvents - base.signalEvents;
      base.events = window.events;
      base.signalEvents = window.signalEvents;
      const clearStreak = () => {
        base.streakStartAt = null;
        base.lastZeroAt = null;
      };
      if (newSignal > 0) {
        clearStreak();
        setFlag(false);
        return;
      }
      if (!capturing) {
        clearStreak();
        return;
      }
      if (newMessages > 0) {
        if (base.streakStartAt === null) base.streakStartAt = now;
        base.lastZeroAt = now;
        if (now - base.streakStartAt >= MIC_SILENT_STREAK_MS) setFlag(true);
        return;
      }
      if (base.lastZeroAt !== null && now - base.lastZeroAt > MIC_STREAK_GAP_MS) clearStreak();
    };
    const timer = setInterval(tick, MIC_SILENCE_POLL_MS);
    return () => clearInterval(timer);
  }, [enabled, capturing, micEvidenceRef]);

  return silent;
}
