import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { StopReason, UseRecordingSession } from '../session';
import type { UseSystemAudioCapture } from '../system-audio';
import type { LevelsApi, MicApi, SessionLimitApi } from './deps';
import type { View } from './flow';
import type { RecordingClock } from './useRecordingClock';

export const START_ERROR = 'Recording couldn’t start. Try again.';

export interface RecordingFlowDeps {
  view: View;
  session: UseRecordingSession;
  systemAudio: Pick<UseSystemAudioCapture, 'startCapture' | 'stopCapture'>;
  mic: MicApi;
  levels: LevelsApi;
  limit: SessionLimitApi;
  clock: RecordingClock;
  /** True while the microphone-silence detector fires. */
  micSilent: boolean;
  /** Whether that detector is enabled (recording-active with the microphone taking part). */
  micSilenceEnabled: boolean;
  endPillDragGesture: () => void;
}

export type DismissibleWarning = 'micUnavailable' | 'mic' | 'micSilent';

export interface RecordingFlow {
  startError: string | null;
  muteToggle: boolean;
  muteIntentRef: { readonly current: boolean };
  micSilentLatch: boolean;
  dismissed: Record<DismissibleWarning, boolean>;
  dismiss: (warning: DismissibleWarning) => void;
  micFailed: boolean;
  startRecording: () => Promise<void>;
  stopRecording: (reason: StopReason) => Promise<void>;
  toggleMicMute: () => Promise<void>;
  pickMicDevice: (deviceId: string) => void;
  recoverMicrophone: (deviceId?: string) => Promise<void>;
  /** The recording half of the full reset after Done or Discard. */
  clearRecordingState: () => void;
}

const NO_DISMISSALS: Record<DismissibleWarning, boolean> = { micUnavailable: false, mic: false, micSilent: false };

/** The recording routines of the App: start, stop, mute, device choice and recovery. */
export function useRecordingFlow(deps: RecordingFlowDeps): RecordingFlow {
  const { view, session, mic, micSilent, micSilenceEnabled } = deps;
  const [startError, setStartError] = useState<string | null>(null);
  const [muteToggle, setMuteToggleState] = useState(false);
  const muteToggleRef = useRef(false);
  const muteIntentRef = useRef(false);
  const startGuardRef = useRef(false);
  const startedSessionRef = useRef<string | null>(null);
  const [micSilentLatch, setMicSilentLatchState] = useState(false);
  const micSilentLatchRef = useRef(false);
  const setMicSilentLatch = useCallback((value: boolean) => {
    micSilentLatchRef.current = value;
    setMicSilentLatchState(value);
  }, []);
  const [dismissed, setDismissed] = useState(NO_DISMISSALS);

  // Every routine reads the newest hook values through this reference, so a routine
  // that waits still acts on what is true after the wait.
  const depsRef = useRef(deps);
  useLayoutEffect(() => {
    depsRef.current = deps;
  });

  const setMuteToggle = useCallback((value: boolean) => {
    muteToggleRef.current = value;
    setMuteToggleState(value);
  }, []);

  const micHasFailed = useCallback((): boolean => {
    const d = depsRef.current;
    return (
      d.mic.micDisconnected ||
      d.mic.micReconnected ||
      d.micSilent ||
      micSilentLatchRef.current ||
      d.mic.micControlFailure?.retired === true
    );
  }, []);

  const micFailed =
    mic.micDisconnected || mic.micReconnected || micSilent || micSilentLatch || mic.micControlFailure?.retired === true;

  const startRecording = useCallback(async () => {
    if (startGuardRef.current) return;
    startGuardRef.current = true;
    try {
      const d = depsRef.current;
      setStartError(null);
      d.levels.resetLevels();
      d.mic.resetMicSession();
      muteIntentRef.current = muteToggleRef.current;
      const sessionId = d.session.registerStreamStart('tab');
      if (!sessionId) return;
      if (!d.clock.hasStarted()) d.clock.start();
      setMicSilentLatch(false);
      let authority: Awaited<ReturnType<typeof d.limit.arm>>;
      try {
        authority = await d.limit.arm(sessionId);
      } catch (error) {
        const now = depsRef.current;
        if (!now.session.isSessionCurrent(sessionId)) return;
        console.error('[session-limit] arm failed:', String(error));
        startedSessionRef.current = null;
        abandonStart(now);
        setDismissed((prev) => ({ ...prev, mic: false, micUnavailable: false }));
        setStartError(START_ERROR);
        return;
      }
      const after = depsRef.current;
      if (!after.session.isSessionCurrent(sessionId)) {
        await after.limit.disarm(authority).catch(() => undefined);
        // Stopped while the limit was being armed: the tutor's capture never started,
        // so the stop must not wait for its result.
        // With no microphone either, nothing was recorded: back to the setup view.
        const last = depsRef.current;
        if (last.session.sessionId === sessionId && startedSessionRef.current !== sessionId) {
          if (last.session.micParticipation === 'participating') last.session.deregisterStream('tab');
          else abandonStart(last);
        }
        return;
      }
      if (startedSessionRef.current === sessionId) return;
      startedSessionRef.current = sessionId;
      void after.systemAudio.startCapture(sessionId, after.levels.createSystemChannel());
      // An unmute while the limit was being armed has started the microphone already.
      if (
        !muteToggleRef.current &&
        after.mic.micCaptureState === 'idle' &&
        after.session.registerStreamStart('mic') === sessionId
      ) {
        void after.mic.startMicCapture(sessionId, after.levels.createMicChannel());
      }
    } finally {
      startGuardRef.current = false;
    }
  }, [setMicSilentLatch]);

  const stopRecording = useCallback(async (reason: StopReason) => {
    const d = depsRef.current;
    if (!d.session.beginStop(reason)) return;
    d.clock.freeze();
    d.endPillDragGesture();
    d.mic.invalidateMicCaptureOperations();
    d.levels.invalidateMicLevels();
    const pending: Promise<unknown>[] = [d.limit.disarm(), d.systemAudio.stopCapture()];
    if (d.session.micParticipation === 'participating') pending.push(d.mic.stopMicCapture());
    await Promise.allSettled(pending);
    depsRef.current.levels.resetLevels();
    startedSessionRef.current = null;
  }, []);

  const recoverMicrophone = useCallback(async (deviceId?: string) => {
    if (muteIntentRef.current) return;
    const d = depsRef.current;
    const token = d.session.registerMicRecoveryStart();
    if (!token) return;
    const operation = d.mic.claimMicRecovery();
    if (operation === null) {
      d.session.releaseMicRecovery(token);
      return;
    }
    try {
      if (deviceId !== undefined) d.mic.stageMicDeviceForRecovery(deviceId);
      const sessionId = d.session.registerStreamStart('mic', { fromRecovery: true });
      if (!sessionId) return;
      if (micHasFailed()) d.session.markMicDisconnected();
      d.mic.resetMicDisconnected();
      d.levels.invalidateMicLevels();
      await d.mic.stopMicCapture({ register: false });
      const after = depsRef.current;
      if (muteIntentRef.current || !after.session.isMicRecoveryCurrent(token)) return;
      const outcome = await after.mic.startMicCapture(sessionId, after.levels.createMicChannel(), {
        operation,
        confirmLive: true,
        registerFailure: false,
      });
      const last = depsRef.current;
      if (!last.session.isMicRecoveryCurrent(token)) return;
      if (outcome === 'started') setMicSilentLatch(false);
      else if (outcome === 'retained') last.session.markMicDisconnected();
      else {
        last.session.markMicDisconnected();
        last.session.deregisterStream('mic', 'retired');
      }
    } finally {
      const last = depsRef.current;
      last.mic.releaseMicRecovery(operation);
      last.session.releaseMicRecovery(token);
    }
  }, [setMicSilentLatch, micHasFailed]);

  const toggleMicMute = useCallback(async () => {
    const d = depsRef.current;
    if (d.view !== 'recording') {
      const next = !muteToggleRef.current;
      setMuteToggle(next);
      muteIntentRef.current = next;
      return;
    }
    const sessionId = d.session.sessionId;
    const stillCurrent = () => sessionId !== null && depsRef.current.session.isSessionCurrent(sessionId);
    if (!muteIntentRef.current) {
      muteIntentRef.current = true;
      const outcome = await d.mic.setMicCaptureMuted(true);
      const now = depsRef.current;
      if (outcome === 'superseded' || !stillCurrent()) return;
      if (outcome === 'failedStopped' || outcome === 'failedUnknown') {
        muteIntentRef.current = false;
        setMuteToggle(false);
        if (outcome === 'failedStopped') now.session.markMicDisconnected();
        return;
      }
      setMuteToggle(true);
      if (outcome === 'applied') now.levels.resetMicObservationWindow();
      else if (outcome === 'idle') {
        now.session.deregisterStream('mic', 'muted');
        now.mic.invalidateMicCaptureOperations();
        now.levels.invalidateMicLevels();
        void now.mic.stopMicCapture({ register: false });
      }
      return;
    }
    muteIntentRef.current = false;
    if (!micHasFailed() && (d.mic.micCaptureState === 'capturing' || d.mic.micCaptureState === 'starting')) {
      const outcome = await d.mic.setMicCaptureMuted(false);
      const now = depsRef.current;
      if (outcome === 'superseded' || !stillCurrent()) return;
      if (outcome === 'applied') {
        now.levels.resetMicObservationWindow();
        setMuteToggle(false);
        return;
      }
      if (outcome === 'failedStopped' || outcome === 'failedUnknown') {
        setMuteToggle(false);
        if (outcome === 'failedStopped') now.session.markMicDisconnected();
        return;
      }
    }
    const now = depsRef.current;
    now.mic.setMicMuteIntent(false);
    setMuteToggle(false);
    now.session.registerStreamStart('mic');
    await recoverMicrophone();
  }, [micHasFailed, recoverMicrophone, setMuteToggle]);

  const pickMicDevice = useCallback(
    (deviceId: string) => {
      const d = depsRef.current;
      if (d.view !== 'recording') {
        void d.mic.selectMicDevice(deviceId);
        return;
      }
      if (micPickerDisabledNow(d, micHasFailed())) return;
      if (!muteIntentRef.current && micHasFailed()) void recoverMicrophone(deviceId);
      else void d.mic.selectMicDevice(deviceId);
    },
    [micHasFailed, recoverMicrophone],
  );

  // The microphone-silent latch follows the detector: set when it fires, cleared when
  // it clears while enabled. The silent dismissal is lifted whenever the detector clears.
  const [seenSilence, setSeenSilence] = useState({ micSilent, micSilenceEnabled });
  if (seenSilence.micSilent !== micSilent || seenSilence.micSilenceEnabled !== micSilenceEnabled) {
    setSeenSilence({ micSilent, micSilenceEnabled });
    if (micSilent) {
      if (!micSilentLatch) setMicSilentLatchState(true);
    } else {
      if (micSilenceEnabled && micSilentLatch) setMicSilentLatchState(false);
      if (dismissed.micSilent) setDismissed({ ...dismissed, micSilent: false });
    }
  }
  useLayoutEffect(() => {
    micSilentLatchRef.current = micSilentLatch;
  }, [micSilentLatch]);

  // A vanished device marks the session's microphone as interrupted.
  useEffect(() => {
    if (
      mic.micDisconnected &&
      !muteToggle &&
      session.phase === 'recording' &&
      session.micParticipation === 'participating'
    ) {
      session.markMicDisconnected();
    }
  }, [mic.micDisconnected, muteToggle, session]);

  // A device that comes back during a recording is taken up again without the user.
  useEffect(() => {
    if (mic.micReconnected && view === 'recording' && !muteToggleRef.current) void recoverMicrophone();
  }, [mic.micReconnected, view, recoverMicrophone]);

  // A new microphone failure brings its warning back even after a dismissal.
  const unavailableKey = mic.micCaptureState === 'idle' && mic.micError ? mic.micError : null;
  const [seenUnavailable, setSeenUnavailable] = useState<string | null>(unavailableKey);
  if (seenUnavailable !== unavailableKey) {
    setSeenUnavailable(unavailableKey);
    if (unavailableKey !== null && dismissed.micUnavailable) setDismissed({ ...dismissed, micUnavailable: false });
  }

  const dismiss = useCallback((warning: DismissibleWarning) => {
    setDismissed((prev) => ({ ...prev, [warning]: true }));
  }, []);

  const clearRecordingState = useCallback(() => {
    muteIntentRef.current = false;
    setMuteToggle(false);
    setMicSilentLatch(false);
    depsRef.current.clock.clear();
    setDismissed((prev) => ({ ...prev, mic: false, micUnavailable: false }));
    setStartError(null);
    depsRef.current.mic.resetMicSession();
    startedSessionRef.current = null;
    startGuardRef.current = false;
  }, [setMicSilentLatch, setMuteToggle]);

  return {
    startError,
    muteToggle,
    muteIntentRef,
    micSilentLatch,
    dismissed,
    dismiss,
    micFailed,
    startRecording,
    stopRecording,
    toggleMicMute,
    pickMicDevice,
    recoverMicrophone,
    clearRecordingState,
  };
}

/** Takes back a start whose captures never began: the session, its limit, clock,
 *  levels and microphone state go back to how the setup view has them. */
function abandonStart(d: RecordingFlowDeps): void {
  d.limit.reset();
  d.session.reset();
  d.clock.clear();
  d.levels.resetLevels();
  d.mic.resetMicSession();
}

/** The device menu is closed while a healthy microphone records. */
function micPickerDisabledNow(d: RecordingFlowDeps, micHasFailed: boolean): boolean {
  const recordingActive = d.view === 'recording' && !d.session.isTerminating;
  return recordingActive && d.mic.micCaptureState === 'capturing' && !micHasFailed;
}
