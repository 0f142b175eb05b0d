import { useCallback, useMemo, useRef, useState } from 'react';
import type { MicCaptureResolution } from '../native';
import type { TerminalOutcome } from '../system-audio/validation';
import {
  combineMicCoverage,
  isMicResolutionTimeout,
  isMicResultSettled,
  micCoverageOf,
  type MicCoverage,
  type MicParticipation,
  type TabParticipation,
  uploadableMicPath,
  uploadableTabPath,
} from './results';

export type StreamName = 'tab' | 'mic';
export type SessionPhase = 'idle' | 'recording' | 'metadata';
export type StopReason = 'manual' | 'sessionLimit';

export interface MicRecoveryClaim {
  readonly sessionId: string;
  readonly generation: number;
}

export interface RecordingSessionState {
  sessionId: string | null;
  startedAt: string | null;
  tabResult: TerminalOutcome | null;
  tabParticipation: TabParticipation;
  micResult: MicCaptureResolution | null;
  micCoverage: MicCoverage;
  micParticipation: MicParticipation;
  isTerminating: boolean;
  stopReason: StopReason | null;
  phase: SessionPhase;
}

export interface UseRecordingSession extends RecordingSessionState {
  registerStreamStart: (stream: StreamName, options?: { fromRecovery?: boolean }) => string | null;
  registerMicRecoveryStart: () => MicRecoveryClaim | null;
  isMicRecoveryCurrent: (claim: MicRecoveryClaim) => boolean;
  releaseMicRecovery: (claim: MicRecoveryClaim) => void;
  registerStreamResult: (stream: StreamName, result: TerminalOutcome | MicCaptureResolution) => void;
  deregisterStream: (stream: StreamName, reason?: 'muted' | 'retired') => void;
  beginStop: (reason?: StopReason) => boolean;
  isSessionCurrent: (sessionId: string) => boolean;
  markMicDisconnected: () => void;
  reset: () => void;
}

const INITIAL: RecordingSessionState = {
  sessionId: null,
  startedAt: null,
  tabResult: null,
  tabParticipation: 'unavailable',
  micResult: null,
  micCoverage: 'absent',
  micParticipation: 'absent',
  isTerminating: false,
  stopReason: null,
  phase: 'idle',
};

interface Mirrors {
  sessionId: string | null;
  phase: SessionPhase;
  terminating: boolean;
  stopReason: StopReason | null;
  tabResult: TerminalOutcome | null;
  tabParticipation: TabParticipation;
  micResult: MicCaptureResolution | null;
  micCoverage: MicCoverage;
  micParticipation: MicParticipation;
  participating: Set<StreamName>;
  attempted: Set<StreamName>;
  claim: MicRecoveryClaim | null;
}

const initialMirrors = (): Mirrors => ({
  sessionId: null,
  phase: 'idle',
  terminating: false,
  stopReason: null,
  tabResult: null,
  tabParticipation: 'unavailable',
  micResult: null,
  micCoverage: 'absent',
  micParticipation: 'absent',
  participating: new Set(),
  attempted: new Set(),
  claim: null,
});

/** The identity and bookkeeping of one recording session. Decisions are taken on
 *  synchronous mirrors, so a second operation in the same turn sees the first. */
export function useRecordingSession(
  randomId: () => string = () => crypto.randomUUID(),
  nowIso: () => string = () => new Date().toISOString(),
): UseRecordingSession {
  const [state, setState] = useState<RecordingSessionState>(INITIAL);
  const m = useRef<Mirrors>(initialMirrors());
  // Never reset: every claim issued before an increase is stale.
  const generation = useRef(0);
  const deps = useRef({ randomId, nowIso });

  const render = useCallback((patch: Partial<RecordingSessionState>) => {
    setState((s) => ({ ...s, ...patch }));
  }, []);

  /** Moves the phase mirror to "metadata" once every attempted stream is settled. */
  const allAttemptedSettled = useCallback((): boolean => {
    const mir = m.current;
    if (mir.attempted.size === 0) return false;
    for (const stream of mir.attempted) {
      if (stream === 'tab' && mir.tabResult === null) return false;
      if (stream === 'mic' && !isMicResultSettled(mir.micResult)) return false;
    }
    mir.phase = 'metadata';
    return true;
  }, []);

  const registerStreamStart = useCallback(
    (stream: StreamName, options: { fromRecovery?: boolean } = {}): string | null => {
      const mir = m.current;
      if (mir.sessionId !== null && (mir.phase !== 'recording' || mir.terminating)) return null;
      let startedAt: string | undefined;
      if (mir.sessionId === null) {
        Object.assign(mir, initialMirrors(), { sessionId: deps.current.randomId(), phase: 'recording' });
        startedAt = deps.current.nowIso();
      }
      mir.participating.add(stream);
      mir.attempted.add(stream);
      const patch: Partial<RecordingSessionState> = {};
      if (stream === 'tab') {
        mir.tabParticipation = 'participating';
        patch.tabParticipation = 'participating';
      } else {
        if (options.fromRecovery !== true) {
          generation.current += 1;
          mir.claim = null;
        }
        mir.micResult = null;
        mir.micParticipation = 'participating';
        mir.micCoverage = combineMicCoverage(mir.micCoverage, 'pending');
        patch.micResult = null;
      }
      const sessionId = mir.sessionId as string;
      setState((s) => ({
        ...(startedAt !== undefined ? INITIAL : s),
        ...patch,
        sessionId,
        startedAt: startedAt ?? s.startedAt,
        micCoverage: mir.micCoverage,
        micParticipation: mir.micParticipation,
        tabParticipation: mir.tabParticipation,
        isTerminating: false,
        stopReason: mir.stopReason,
        phase: 'recording',
      }));
      return sessionId;
    },
    [],
  );

  const registerMicRecoveryStart = useCallback((): MicRecoveryClaim | null => {
    const mir = m.current;
    if (
      mir.sessionId === null ||
      mir.phase !== 'recording' ||
      mir.terminating ||
      !mir.participating.has('mic') ||
      mir.micParticipation !== 'participating' ||
      mir.claim !== null
    ) {
      return null;
    }
    generation.current += 1;
    mir.claim = Object.freeze({ sessionId: mir.sessionId, generation: generation.current });
    return mir.claim;
  }, []);

  const isMicRecoveryCurrent = useCallback((claim: MicRecoveryClaim): boolean => {
    const mir = m.current;
    return (
      mir.claim !== null &&
      mir.claim.generation === claim.generation &&
      mir.claim.sessionId === claim.sessionId &&
      mir.sessionId === claim.sessionId &&
      mir.phase === 'recording' &&
      !mir.terminating &&
      mir.participating.has('mic') &&
      mir.micParticipation === 'participating'
    );
  }, []);

  const releaseMicRecovery = useCallback((claim: MicRecoveryClaim) => {
    if (m.current.claim?.generation === claim.generation) m.current.claim = null;
  }, []);

  const registerStreamResult = useCallback(
    (stream: StreamName, result: TerminalOutcome | MicCaptureResolution) => {
      const mir = m.current;
      const patch: Partial<RecordingSessionState> = {};
      if (stream === 'tab') {
        const tabResult = result as TerminalOutcome;
        mir.tabResult = tabResult;
        mir.tabParticipation = uploadableTabPath(tabResult, 'participating') !== null ? 'participating' : 'unavailable';
        if (mir.tabParticipation === 'unavailable') mir.participating.delete('tab');
        patch.tabResult = tabResult;
        patch.tabParticipation = mir.tabParticipation;
      } else {
        const micResult = result as MicCaptureResolution;
        mir.micResult = micResult;
        // A stop that gave up polling holds a stand-in, not an outcome: it ends the wait
        // of the recording phase but says nothing about coverage until the real outcome
        // arrives, so a slow but good recording still ends as a good one.
        const timedOut = isMicResolutionTimeout(micResult);
        if (!timedOut && isMicResultSettled(micResult) && uploadableMicPath(micResult, 'participating') === null) {
          mir.participating.delete('mic');
        }
        mir.micCoverage = combineMicCoverage(mir.micCoverage, timedOut ? 'pending' : micCoverageOf(micResult));
        patch.micResult = micResult;
        patch.micCoverage = mir.micCoverage;
      }
      if (allAttemptedSettled()) patch.phase = 'metadata';
      render(patch);
    },
    [allAttemptedSettled, render],
  );

  const deregisterStream = useCallback(
    (stream: StreamName, reason: 'muted' | 'retired' = 'muted') => {
      const mir = m.current;
      mir.participating.delete(stream);
      mir.attempted.delete(stream);
      const patch: Partial<RecordingSessionState> = {};
      if (stream === 'tab') {
        mir.tabResult = null;
        patch.tabResult = null;
      } else {
        mir.micResult = null;
        mir.micParticipation = reason;
        generation.current += 1;
        mir.claim = null;
        patch.micResult = null;
        patch.micParticipation = reason;
      }
      const settled = allAttemptedSettled();
      setState((s) => ({ ...s, ...patch, ...(settled && s.phase === 'recording' ? { phase: 'metadata' as const } : {}) }));
    },
    [allAttemptedSettled],
  );

  const beginStop = useCallback(
    (reason: StopReason = 'manual'): boolean => {
      const mir = m.current;
      if (mir.phase !== 'recording' || mir.terminating) return false;
      mir.terminating = true;
      mir.stopReason = reason;
      generation.current += 1;
      mir.claim = null;
      render({ isTerminating: true, stopReason: reason });
      return true;
    },
    [render],
  );

  const isSessionCurrent = useCallback((sessionId: string): boolean => {
    const mir = m.current;
    return mir.sessionId === sessionId && mir.phase === 'recording' && !mir.terminating;
  }, []);

  const markMicDisconnected = useCallback(() => {
    const mir = m.current;
    const next = combineMicCoverage(mir.micCoverage, 'degraded');
    if (next === mir.micCoverage) return;
    mir.micCoverage = next;
    render({ micCoverage: next });
  }, [render]);

  const reset = useCallback(() => {
    m.current = initialMirrors();
    generation.current += 1;
    setState(INITIAL);
  }, []);

  const operations = useMemo(
    () => ({
      registerStreamStart,
      registerMicRecoveryStart,
      isMicRecoveryCurrent,
      releaseMicRecovery,
      registerStreamResult,
      deregisterStream,
      beginStop,
      isSessionCurrent,
      markMicDisconnected,
      reset,
    }),
    [
      registerStreamStart,
      registerMicRecoveryStart,
      isMicRecoveryCurrent,
      releaseMicRecovery,
      registerStreamResult,
      deregisterStream,
      beginStop,
      isSessionCurrent,
      markMicDisconnected,
      reset,
    ],
  );

  return { ...state, ...operations };
}
