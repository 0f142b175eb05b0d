import { type RefObject, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { SystemTruth } from '../system-audio';

export const SYSTEM_SILENCE_THRESHOLD = 0.001;
export const SYSTEM_SILENCE_DURATION_MS = 60_000;
export const SYSTEM_SILENCE_POLL_MS = 1_000;

export interface SystemSilenceOptions {
  systemLevelRef: RefObject<number>;
  systemTruth: SystemTruth | null;
  silenceThreshold?: number;
  silenceDurationMs?: number;
}

export interface SystemSilence {
  showWarning: boolean;
  /** Hides the warning for the rest of the capture attempt. */
  dismiss: () => void;
}

const attemptKey = (truth: SystemTruth | null) => (truth === null ? null : `${truth.captureRequestId}:${truth.generation}`);

const isEligible = (truth: SystemTruth | null): boolean =>
  truth !== null &&
  truth.platform === 'windows' &&
  truth.admission !== 'legacyLive' &&
  truth.firstPacket !== null &&
  truth.loss === null &&
  truth.terminal === null;

/** Whether the tutor's audio has stayed below audibility for a minute since it started. */
export function useSystemSilenceDetector({
  systemLevelRef,
  systemTruth,
  silenceThreshold = SYSTEM_SILENCE_THRESHOLD,
  silenceDurationMs = SYSTEM_SILENCE_DURATION_MS,
}: SystemSilenceOptions): SystemSilence {
  // The attempt whose silence has lasted long enough; shown only while that attempt
  // is the current one and still eligible.
  const [warnedKey, setWarnedKey] = useState<string | null>(null);
  const heard = useRef(false);
  const silenceStart = useRef<number | null>(null);
  const key = useRef<string | null>(null);
  const currentKey = attemptKey(systemTruth);
  const eligible = isEligible(systemTruth);

  useEffect(() => {
    const nextKey = attemptKey(systemTruth);
    if (nextKey !== key.current) {
      key.current = nextKey;
      heard.current = false;
      silenceStart.current = null;
    }
    if (!isEligible(systemTruth)) return;
    const timer = setInterval(() => {
      if (heard.current) return;
      const level = systemLevelRef.current;
      if (typeof level !== 'number') return;
      if (level >= silenceThreshold) {
        heard.current = true;
        silenceStart.current = null;
        setWarnedKey(null);
        return;
      }
      const now = Date.now();
      if (silenceStart.current === null) silenceStart.current = now;
      else if (now - silenceStart.current >= silenceDurationMs) setWarnedKey(nextKey);
    }, SYSTEM_SILENCE_POLL_MS);
    return () => clearInterval(timer);
  }, [systemTruth, silenceThreshold, silenceDurationMs, systemLevelRef]);

  const dismiss = useCallback(() => {
    heard.current = true;
    setWarnedKey(null);
  }, []);

  const showWarning = eligible && warnedKey !== null && warnedKey === currentKey;
  return useMemo(() => ({ showWarning, dismiss }), [showWarning, dismiss]);
}
