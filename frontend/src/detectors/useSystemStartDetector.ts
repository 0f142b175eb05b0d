import { useEffect, useState } from 'react';
import type { SystemTruth } from '../system-audio';

export const SYSTEM_NOT_STARTED_DELAY_MS = 60_000;

export type SystemStartCondition = 'idle' | 'not_started' | 'died';

export interface SystemStartOptions {
  systemTruth: SystemTruth | null;
  notStartedDelayMs?: number;
}

/** The condition of one truth value; `null` means "idle until the delay passes". */
export function judgeSystemStart(truth: SystemTruth | null): SystemStartCondition | null {
  if (truth === null) return 'idle';
  const lossReason = truth.loss?.reason ?? null;
  const terminalReason = truth.terminal?.lossReason ?? null;
  if (
    truth.platform === 'macos' &&
    (lossReason === 'unknown' || (truth.admission === 'legacyLive' && terminalReason === 'unknown'))
  ) {
    return 'died';
  }
  // The live loss and the terminal's reason are judged alike: either one being fatal
  // decides, so a track that died is flagged whichever of the two reports it.
  const reasons = [lossReason, terminalReason];
  const fatal = reasons.some((r) => r !== null && r !== 'stopBeforeStart' && r !== 'dataDiscontinuity');
  if (fatal) return truth.firstPacket === null ? 'not_started' : 'died';
  if (reasons.includes('dataDiscontinuity')) return 'idle';
  if (truth.firstPacket !== null || truth.terminal !== null) return 'idle';
  return null;
}

/** Whether the tutor's audio failed to start, or died. */
export function useSystemStartDetector({
  systemTruth,
  notStartedDelayMs = SYSTEM_NOT_STARTED_DELAY_MS,
}: SystemStartOptions): SystemStartCondition {
  // The evaluation whose delay ran out; any later truth value or delay replaces it.
  const [expired, setExpired] = useState<{ truth: SystemTruth | null; delay: number } | null>(null);
  const judged = judgeSystemStart(systemTruth);

  useEffect(() => {
    if (judgeSystemStart(systemTruth) !== null) return;
    const timer = setTimeout(() => setExpired({ truth: systemTruth, delay: notStartedDelayMs }), notStartedDelayMs);
    return () => clearTimeout(timer);
  }, [systemTruth, notStartedDelayMs]);

  if (judged !== null) return judged;
  return expired !== null && expired.truth === systemTruth && expired.delay === notStartedDelayMs
    ? 'not_started'
    : 'idle';
}
