import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
} from 'react';
import { useAuth } from '../auth';
import { useMicSilenceDetector, useSystemSilenceDetector, useSystemStartDetector } from '../detectors';
import { useLevelChannels, useSetupMicMonitor } from '../levels';
import { useMicCapture } from '../mic';
import { invoke, opener } from '../native';
import {
  micCompletionNotice,
  selectUploadTracks,
  tabCompletionNotice,
  useRecordingSession,
  type StopReason,
} from '../session';
import { useSessionLimit, type UseSessionLimit } from '../session-limit';
import { useThemeMode } from '../settings';
import { useSystemAudioCapture } from '../system-audio';
import { BottomBar } from '../ui';
import { UpdatePill, useUpdater } from '../update';
import { signInRefused, useUpload } from '../upload';
import {
  ControlBar,
  readLastLanguage,
  RecordingDot,
  SaveSessionForm,
  type SaveFormDraft,
  SessionCircle,
  SetupView,
  SlowStartNotice,
  WarningChip,
} from '../views';
import { choosePillWarning, RibbonPill, useLevelStaleness } from '../views/pill';
import { useReducedMotion } from '../views/shared';
import { isMacOS } from '../platform';
import { usePillForm } from '../window';
import {
  currentProgressStep,
  pickView,
  progressFraction,
  progressLabel,
  progressSteps,
  saveNotices,
  sessionPageUrl,
  type View,
} from './flow';
import { LoadingScreen, MainScreen, pickScreen, SignInScreen } from './screens';
import { useProgressDisplay } from './useProgressDisplay';
import { START_ERROR, useRecordingFlow } from './useRecordingFlow';
import { useRecordingClock } from './useRecordingClock';
import { useSaveFlow } from './useSaveFlow';
import { useConfirmOverlay, useCirclePhase, useCrossfade } from './useViewTransitions';
import { selectWarnings } from './warnings';
import { useWindowHeight } from './useWindowHeight';

const DONE_COLLAPSE_MS = 50;
const DONE_CONTENT_MS = 350;
const DONE_CIRCLE_SIZE = 160;
const DONE_MOVE = 'top 500ms cubic-bezier(0.25, 0.46, 0.45, 0.94), left 500ms cubic-bezier(0.25, 0.46, 0.45, 0.94)';
const MIC_RESOLUTION_REPOLL_MS = 1_000;

/** A panel's content; once it is no longer `live` it keeps what it last showed. */
const HeldPanel = memo(
  function HeldPanel({ children }: { live: boolean; children: ReactNode }) {
    return <>{children}</>;
  },
  (_before, next) => !next.live,
);

export function App() {
  const auth = useAuth();
  const theme = useThemeMode();
  const session = useRecordingSession();
  const systemAudio = useSystemAudioCapture(auth.authenticated);
  const mic = useMicCapture(true);
  const levels = useLevelChannels();
  const upload = useUpload();
  const updater = useUpdater();
  const reducedMotion = useReducedMotion();

  // Session language: read once at mount; an unknown stored code counts as none.
  const [sessionLanguage, setSessionLanguage] = useState('');
  const languageChosen = useRef(false);
  useEffect(() => {
    let live = true;
    readLastLanguage().then(
      (code) => {
        if (live && !languageChosen.current && code !== '') setSessionLanguage(code);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const chooseLanguage = useCallback((code: string) => {
    languageChosen.current = true;
    setSessionLanguage(code);
  }, []);

  // Recording state that the save flow's full reset clears; filled in below.
  const resetCapturesRef = useRef<() => void>(() => undefined);
  const endPillDragRef = useRef<() => void>(() => undefined);
  const endPillDragGesture = useCallback(() => endPillDragRef.current(), []);

  const selection = selectUploadTracks({
    sessionId: session.sessionId,
    tabResult: session.tabResult,
    tabParticipation: session.tabParticipation,
    micResult: session.micResult,
    micParticipation: session.micParticipation,
    micResolutionPendingSessionId: mic.micResolutionPendingSessionId,
  });

  const stopRef = useRef<(reason: StopReason) => void>(() => undefined);
  const limitDisarmRef = useRef<UseSessionLimit['disarm']>(() => Promise.resolve());
  const limitResetRef = useRef<() => void>(() => undefined);
  const limitProxy = useMemo<Pick<UseSessionLimit, 'disarm' | 'reset'>>(
    () => ({
      disarm: (authority) => limitDisarmRef.current(authority),
      reset: () => limitResetRef.current(),
    }),
    [],
  );

  const save = useSaveFlow({
    session,
    upload,
    limit: limitProxy,
    authenticated: auth.authenticated,
    tabPath: selection.tabPath,
    micPath: selection.micPath,
    tabKnownSilent: selection.tabKnownSilent,
    setSessionLanguage,
    retireSessionTerminal: systemAudio.retireSessionTerminal,
    resetCaptures: () => resetCapturesRef.current(),
    endPillDragGesture,
  });

  const view = pickView({
    uploadPhase: upload.phase,
    serverSessionId: upload.serverSessionId,
    sessionPhase: session.phase,
    uploadFlow: save.uploadFlow,
  });

  const pillForm = usePillForm({ isRecordingView: view === 'recording' });
  useLayoutEffect(() => {
    endPillDragRef.current = pillForm.endPillDragGesture;
  });

  const clock = useRecordingClock(view === 'recording');
  const limit = useSessionLimit({
    sessionId: session.sessionId,
    isRecording: view === 'recording',
    isTerminating: session.isTerminating,
    elapsedSeconds: clock.elapsedSeconds,
    onLimitReached: () => stopRef.current('sessionLimit'),
  });
  useLayoutEffect(() => {
    limitDisarmRef.current = limit.disarm;
    limitResetRef.current = limit.reset;
  });

  const recordingActive = view === 'recording' && !session.isTerminating;
  const systemStart = useSystemStartDetector({ systemTruth: systemAudio.systemTruth });
  const systemSilence = useSystemSilenceDetector({
    systemLevelRef: levels.systemLevelRef,
    systemTruth: systemAudio.systemTruth,
  });

  // The mute toggle lives in the recording flow; the silence detector needs it first,
  // so it reads the toggle of the previous render through this mirror.
  const [muteMirror, setMuteMirror] = useState(false);
  const micParticipating = session.micParticipation === 'participating' && !muteMirror;
  const micSilenceEnabled = recordingActive && micParticipating;
  const micSilent = useMicSilenceDetector({
    enabled: micSilenceEnabled,
    capturing: mic.micCaptureState === 'capturing',
    micEvidenceRef: levels.micEvidenceRef,
  });

  const flow = useRecordingFlow({
    view,
    session,
    systemAudio,
    mic,
    levels,
    limit,
    clock,
    micSilent,
    micSilenceEnabled,
    endPillDragGesture,
  });
  if (muteMirror !== flow.muteToggle) setMuteMirror(flow.muteToggle);
  useLayoutEffect(() => {
    stopRef.current = (reason) => void flow.stopRecording(reason);
  });

  useLayoutEffect(() => {
    resetCapturesRef.current = () => {
      systemAudio.reset();
      session.reset();
      levels.invalidateMicLevels();
      flow.clearRecordingState();
    };
  });

  // The setup monitor runs whenever nothing records, the microphone is on and allowed.
  const setupLevelRef = useSetupMicMonitor(
    mic.selectedMicId,
    session.phase === 'idle' && !flow.muteToggle && mic.micPermission?.microphone === true,
  );

  // Result registration.
  const { registerStreamResult } = session;
  useEffect(() => {
    if (systemAudio.lastResult) registerStreamResult('tab', systemAudio.lastResult);
  }, [systemAudio.lastResult, registerStreamResult]);
  useEffect(() => {
    if (mic.micLastResult) registerStreamResult('mic', mic.micLastResult);
  }, [mic.micLastResult, registerStreamResult]);

  // While the device is gone, the microphone meter reads silence. The meter wakes on
  // the level's writes, and when the device goes or comes back.
  const micDisconnectedRef = useRef(mic.micDisconnected);
  useLayoutEffect(() => {
    if (micDisconnectedRef.current === mic.micDisconnected) return;
    micDisconnectedRef.current = mic.micDisconnected;
    levels.micLevelRef.notify();
  });
  const micMeterRef = useMemo(
    () => ({
      get current() {
        return micDisconnectedRef.current ? 0 : levels.micLevelRef.current;
      },
      subscribe: (wake: () => void) => levels.micLevelRef.subscribe(wake),
    }),
    [levels.micLevelRef],
  );

  // Waiting for the microphone's resolution in the confirm view.
  const micPreparing =
    session.micParticipation === 'participating' &&
    session.sessionId !== null &&
    mic.micResolutionPendingSessionId === session.sessionId;
  const needsMicResolution =
    view === 'confirm' &&
    session.sessionId !== null &&
    session.micParticipation === 'participating' &&
    selection.micPath === null;
  const micPendingRef = useRef(mic.micResolutionPendingSessionId);
  useLayoutEffect(() => {
    micPendingRef.current = mic.micResolutionPendingSessionId;
  });
  const { refreshMicResolution } = mic;
  const resolvingSession = session.sessionId;
  useEffect(() => {
    if (!needsMicResolution || resolvingSession === null) return undefined;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      const answer = await refreshMicResolution(resolvingSession);
      if (!live) return;
      const stillPending =
        answer?.disposition?.kind === 'provisional' ||
        (answer === null && micPendingRef.current === resolvingSession);
      if (stillPending) timer = setTimeout(() => void poll(), MIC_RESOLUTION_REPOLL_MS);
    };
    void poll();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [needsMicResolution, resolvingSession, refreshMicResolution]);

  // Warnings.
  const warnings = selectWarnings({
    recordingActive,
    terminating: session.isTerminating,
    inRecordingView: view === 'recording',
    systemStart,
    muteToggle: flow.muteToggle,
    micCaptureIdle: mic.micCaptureState === 'idle',
    micErrorPresent: mic.micError !== null,
    micParticipation: session.micParticipation,
    micDisconnected: mic.micDisconnected,
    micSilentFires: micSilent,
    limitWarning: limit.warningActive,
    silenceWarning: systemSilence.showWarning,
    controlFailure: mic.micControlFailure,
    dismissed: flow.dismissed,
  });
  const micFailedForBar =
    recordingActive &&
    ((!flow.muteToggle && mic.micDisconnected) ||
      warnings.micUnavailableCondition ||
      micSilent ||
      mic.micControlFailure !== null);
  const micPickerDisabled = recordingActive && mic.micCaptureState === 'capturing' && !flow.micFailed;
  const isStopping = session.isTerminating || systemAudio.captureState === 'stopping';

  // Upload progress.
  const allSteps = progressSteps(selection.tabPath !== null, selection.micPath !== null, selection.tabKnownSilent);
  const streamSteps = allSteps.filter((s) => s === 'uploading_tab' || s === 'uploading_mic');
  const currentStep = currentProgressStep({
    uploadPhase: upload.phase,
    uploadFlow: save.uploadFlow,
    hookStep: upload.currentStep,
    streamSteps,
  });
  const shownStep = useProgressDisplay({
    active: (view === 'uploading' || view === 'done' || upload.phase === 'creating_session') && upload.phase !== 'error',
    keepDisplayed: view === 'done',
    current: currentStep,
    allSteps,
    reducedMotion,
  });
  const [labelTop, labelBottom] = progressLabel(shownStep);

  // Views, overlay and circle.
  const circlePhase = useCirclePhase(view);
  const overlay = useConfirmOverlay(view);
  const crossfade = useCrossfade(view);
  const sessionViewRef = useRef<HTMLDivElement | null>(null);
  const slotRef = useRef<HTMLDivElement | null>(null);
  const anchorRef = useRef<HTMLDivElement | null>(null);
  const overlayRef = useRef<HTMLDivElement | null>(null);
  const [circleLock, setCircleLock] = useState<CSSProperties | null>(null);
  const [spacerCollapsing, setSpacerCollapsing] = useState(false);
  const [doneContentVisible, setDoneContentVisible] = useState(false);

  useLayoutEffect(() => {
    if (view === 'uploading') {
      const slot = slotRef.current;
      const host = sessionViewRef.current;
      if (slot && host) {
        const s = slot.getBoundingClientRect();
        const h = host.getBoundingClientRect();
        setCircleLock({
          position: 'absolute',
          top: `calc(50vh + ${s.top - window.innerHeight / 2 - h.top}px)`,
          left: `${s.left - h.left}px`,
          width: `${s.width}px`,
          height: `${s.height}px`,
        });
      }
      setSpacerCollapsing(false);
      setDoneContentVisible(false);
    } else if (view !== 'done') {
      setCircleLock(null);
      setSpacerCollapsing(false);
      setDoneContentVisible(false);
    }
  }, [view]);

  useEffect(() => {
    if (view !== 'done' || circlePhase !== 'done') return undefined;
    let frame1 = 0;
    let frame2 = 0;
    let contentTimer: ReturnType<typeof setTimeout> | null = null;
    const collapseTimer = setTimeout(() => {
      setSpacerCollapsing(true);
      frame1 = requestAnimationFrame(() => {
        frame2 = requestAnimationFrame(() => {
          const anchor = anchorRef.current;
          const host = sessionViewRef.current;
          if (anchor && host) {
            const a = anchor.getBoundingClientRect();
            const h = host.getBoundingClientRect();
            setCircleLock((lock) => ({
              ...(lock ?? { position: 'absolute' }),
              top: `${a.top - h.top + a.height / 2 - DONE_CIRCLE_SIZE / 2}px`,
              left: `${a.left - h.left + a.width / 2 - DONE_CIRCLE_SIZE / 2}px`,
              width: `${DONE_CIRCLE_SIZE}px`,
              height: `${DONE_CIRCLE_SIZE}px`,
              transition: DONE_MOVE,
            }));
          }
          contentTimer = setTimeout(() => setDoneContentVisible(true), DONE_CONTENT_MS);
        });
      });
    }, DONE_COLLAPSE_MS);
    return () => {
      clearTimeout(collapseTimer);
      cancelAnimationFrame(frame1);
      cancelAnimationFrame(frame2);
      if (contentTimer !== null) clearTimeout(contentTimer);
    };
  }, [view, circlePhase]);

  // Window height follows the confirm overlay.
  useWindowHeight({ view, overlayMounted: overlay.mounted, overlayRef, fullForm: pillForm.form === 'full' });

  // The pill form (macOS only): what the pill shows while the window is a ribbon.
  const macOS = isMacOS();
  const expectMic = session.micParticipation === 'participating' && !flow.muteToggle;
  const stale = useLevelStaleness(
    macOS && view === 'recording',
    levels.systemEventCountRef,
    levels.micEventCountRef,
    expectMic,
  );
  const pillWarning = choosePillWarning({
    terminating: session.isTerminating,
    systemAudioDied: systemStart === 'died',
    sessionLimitWarning: limit.warningActive,
    micDisconnected: mic.micDisconnected,
    micMutedByUser: flow.muteToggle,
    micSilent,
    stale,
    micMuteOutcomeUnknown: mic.micControlFailure?.muting === true && !mic.micControlFailure.retired,
  });

  const openSessionPage = useCallback(async () => {
    const id = upload.serverSessionId;
    if (!id) return;
    let url: string;
    try {
      url = sessionPageUrl(await invoke<string>('get_api_base'), id);
    } catch {
      return;
    }
    try {
      await opener.openUrl(url);
    } catch {
      window.open(url, '_blank');
    }
  }, [upload.serverSessionId]);

  const signOutFromMenu = useCallback(() => {
    auth.signOut().catch((error: unknown) => console.error('[auth] sign out failed:', String(error)));
  }, [auth]);

  // A save refused for want of a sign-in (none left, or a token the service refuses)
  // means the window's sign-in is stale: show the sign-in screen (the flow keeps its
  // state), so that signing in again clears the error.
  const { signOut } = auth;
  const authenticatedRef = useRef(auth.authenticated);
  useLayoutEffect(() => {
    authenticatedRef.current = auth.authenticated;
  });
  const uploadRefusedUnauthenticated = upload.phase === 'error' && signInRefused(upload.errorDetail);
  useEffect(() => {
    if (!uploadRefusedUnauthenticated || !authenticatedRef.current) return;
    signOut().catch((error: unknown) => console.error('[auth] sign out failed:', String(error)));
  }, [uploadRefusedUnauthenticated, signOut]);

  const bottomBarHidden = warnings.bottomBarHidden;

  // Whether the program may end now without losing a recording: nothing captures,
  // starts or stops, no session waits to be saved or uploads, and no reset runs. The
  // done view counts as busy too, its Done button being where the pill would sit.
  const restartSafe =
    view === 'setup' &&
    session.phase === 'idle' &&
    !session.isTerminating &&
    systemAudio.captureState === 'idle' &&
    mic.micCaptureState === 'idle' &&
    upload.phase === 'idle' &&
    !save.resetting;
  const restartSafeRef = useRef(restartSafe);
  useLayoutEffect(() => {
    restartSafeRef.current = restartSafe;
  });
  const mayRestart = useCallback(() => restartSafeRef.current, []);

  const notices = saveNotices({
    nothingToSave: view === 'confirm' && !micPreparing && !selection.hasUploadable,
    nothingToSaveReason: selection.nothingToSaveReason,
    stoppedAtLimit: session.stopReason === 'sessionLimit',
    anyUploadable: selection.tabPath !== null || selection.micPath !== null,
    micPreparing,
    micNotice: micCompletionNotice(
      session.micParticipation,
      session.micResult?.disposition ?? null,
      session.micCoverage,
    ),
    tabNotice: micPreparing ? null : tabCompletionNotice(session.tabResult, session.tabParticipation),
  });
  const micTitle = micCompletionNotice(session.micParticipation, session.micResult?.disposition ?? null, session.micCoverage).title;

  // What the user typed into the save form for this session, so that a form that
  // leaves the screen (the sign-in screen after a save refused for want of a sign-in)
  // comes back with it.
  const formDraft = useRef<(SaveFormDraft & { sessionId: string | null }) | null>(null);
  const draftSessionId = session.sessionId;
  const restoreDraft = useCallback(() => {
    const draft = formDraft.current;
    return draft && draft.sessionId === draftSessionId ? draft : null;
  }, [draftSessionId]);
  const keepDraft = useCallback(
    (draft: SaveFormDraft) => {
      formDraft.current = { ...draft, sessionId: draftSessionId };
    },
    [draftSessionId],
  );

  const renderSetup = () => (
    <SetupView
      micPermission={mic.micPermission?.microphone === true}
      micDevices={mic.micDevices}
      selectedMicId={mic.selectedMicId}
      micMuted={flow.muteToggle}
      onToggleMicMute={() => void flow.toggleMicMute()}
      onSelectMicDevice={(id) => void mic.selectMicDevice(id)}
      permissionLoading={systemAudio.permissionLoading}
      micPermissionLoading={mic.micPermissionLoading}
      screenPermission={systemAudio.permission}
      onOpenSettings={() => void systemAudio.openSettings()}
      onOpenMicSettings={mic.openMicSettings}
      onStartRecording={() => void flow.startRecording()}
      disabled={false}
      micLevelRef={setupLevelRef}
      notice={
        flow.startError ? (
          <span className="recording-start-error" role="alert" aria-label={START_ERROR}>
            {START_ERROR}
          </span>
        ) : null
      }
    />
  );

  const renderSession = (shown: View) => {
    const recordingView = shown === 'recording';
    const showWarnings = recordingView && warnings.showStack;
    return (
      <div
        ref={shown === view ? sessionViewRef : undefined}
        className={[
          'session-view',
          recordingView ? 'session-view--recording' : '',
          bottomBarHidden ? 'session-view--bottom-bar-hidden' : '',
        ]
          .filter(Boolean)
          .join(' ')}
      >
        <div className="recording-warning-live-region" aria-live={warnings.liveAssertive ? 'assertive' : 'polite'} aria-atomic="true">
          {warnings.liveText}
        </div>
        {recordingView && (
          <div className="recording-badge stagger-1">
            {!session.isTerminating && <RecordingDot />}
            {session.isTerminating ? 'STOPPING' : 'RECORDING'}
          </div>
        )}
        {circleLock && (
          <div className={spacerCollapsing ? 'session-circle-spacer collapsing' : 'session-circle-spacer'} aria-hidden="true" />
        )}
        <div
          ref={shown === view ? slotRef : undefined}
          className={circleLock ? 'stagger-2 session-circle-slot locked' : 'stagger-2 session-circle-slot'}
          style={circleLock ?? undefined}
        >
          <SessionCircle
            phase={circlePhase}
            elapsed={clock.frozenSeconds ?? clock.elapsedSeconds}
            systemLevelRef={levels.systemLevelRef}
            rippleActive={recordingActive && systemStart === 'idle'}
            uploadProgress={progressFraction(shownStep, streamSteps)}
            uploadStepLabel={`${labelTop}\n${labelBottom}`}
          />
          {showWarnings && (
            <div className="recording-warning-stack">
              {warnings.primary && (
                <WarningChip
                  type={warnings.primary}
                  onDismiss={
                    warnings.primary === 'micUnavailable' || warnings.primary === 'mic' || warnings.primary === 'micSilent'
                      ? () => flow.dismiss(warnings.primary as 'micUnavailable' | 'mic' | 'micSilent')
                      : undefined
                  }
                />
              )}
              {warnings.slowStart && (
                <SlowStartNotice state="not_started" compact={warnings.slowStartCompact} onStop={() => void flow.stopRecording('manual')} />
              )}
              {warnings.secondary && (
                <WarningChip
                  type={warnings.secondary}
                  onDismiss={warnings.secondary === 'silence' ? systemSilence.dismiss : undefined}
                />
              )}
            </div>
          )}
        </div>
        {recordingView && (
          <div className="stagger-3">
            <ControlBar
              micDevices={mic.micDevices}
              selectedMicId={mic.selectedMicId}
              micMuted={flow.muteToggle}
              onToggleMicMute={() => void flow.toggleMicMute()}
              onSelectMicDevice={flow.pickMicDevice}
              micLevelRef={micMeterRef}
              micFailed={micFailedForBar}
              micPickerDisabled={micPickerDisabled}
              isStopping={isStopping}
              onStop={() => void flow.stopRecording('manual')}
            />
          </div>
        )}
        {circlePhase === 'done' && upload.serverSessionId && (
          <div className="post-flow-done-layout">
            <div className="done-circle-anchor" aria-hidden="true" ref={shown === view ? anchorRef : undefined} />
            <div className={doneContentVisible ? 'post-flow-done-content visible' : 'post-flow-done-content'}>
              <h2 className="done-heading">Recording uploaded</h2>
              <p className="done-body">
                We’re preparing your session results now.
                <br />
                If we need a language choice, we'll ask in Velmoranth and email you.
              </p>
              <button type="button" className="done-link" onClick={() => void openSessionPage()}>
                View in Velmoranth
              </button>
            </div>
          </div>
        )}
        {circlePhase === 'done' && (
          <div className="post-flow-bottom-action">
            <button type="button" className="btn-primary" disabled={save.doneDisabled} onClick={() => void save.resetToSetup()}>
              Done
            </button>
          </div>
        )}
        {overlay.mounted && (
          <div
            ref={overlayRef}
            className={['confirm-overlay', overlay.visible ? 'visible' : '', overlay.settling ? 'settling' : '']
              .filter(Boolean)
              .join(' ')}
            inert={overlay.hidden}
          >
            <SaveSessionForm
              onSave={(values) => save.submitSave(values)}
              onDiscard={() => save.discardRecording()}
              sessionElapsedSeconds={clock.frozenSeconds ?? clock.elapsedSeconds}
              targetLanguage={sessionLanguage}
              onLanguageChange={chooseLanguage}
              disabled={save.saving && save.saveFailure === null}
              saveDisabled={micPreparing || !selection.hasUploadable}
              // A retry that runs shows no error of the attempt before it.
              uploadError={
                upload.phase === 'error' && !save.saveUnderway ? upload.errorDetail || 'Upload failed. Try again.' : null
              }
              saveLabel={upload.phase === 'error' ? 'Save again' : undefined}
              statusTitle={micPreparing ? 'Session recorded' : micTitle}
              saveNotices={notices}
              restoreDraft={restoreDraft}
              onDraftChange={keepDraft}
            />
          </div>
        )}
      </div>
    );
  };

  const renderView = (shown: View) => (shown === 'setup' ? renderSetup() : renderSession(shown));

  if (pillForm.form === 'pill') {
    return (
      <RibbonPill
        {...pillForm.pillProps}
        elapsedSeconds={clock.frozenSeconds ?? clock.elapsedSeconds}
        warning={pillWarning}
        stale={stale}
        systemLevelRef={levels.systemLevelRef}
        micLevelRef={micMeterRef}
      />
    );
  }
  // The restart ends the program at once: the pill is held back, and a press refused,
  // whatever the screen, while the flow is anywhere but the setup view with nothing live.
  const updatePill = (isRecording: boolean, aboveBottomBar = false) => (
    <UpdatePill
      state={updater.state}
      isRecording={isRecording || !restartSafe}
      aboveBottomBar={aboveBottomBar}
      onRestartNow={() => void updater.restartNow(mayRestart)}
      onTryAgain={() => void updater.tryAgain()}
    />
  );
  const screen = pickScreen(auth);
  if (screen === 'loading') return <LoadingScreen updatePill={updatePill(false)} />;
  if (screen === 'signIn') {
    return (
      <SignInScreen
        signingIn={auth.signingIn}
        error={auth.signInError}
        onSignIn={() => void auth.signIn()}
        updatePill={updatePill(false)}
      />
    );
  }
  return (
    <MainScreen
      panels={[
        // Keyed by the fade's generation: the current view's panel stays the same
        // element when the fade ends, so its content (the save form and its measured
        // overlay) is not remounted; and when a fade begins, the panel that showed the
        // view being left becomes the exit panel and keeps that view as it was then
        // (after Done or Discard the state behind it is already reset). While such a
        // reset runs, the panel holds the view it was started from.
        crossfade.previousView !== null && (
          <div key={`panel-${crossfade.generation - 1}`} className="crossfade-panel crossfade-panel-exit" aria-hidden="true" inert>
            <HeldPanel live={false}>{renderView(crossfade.previousView)}</HeldPanel>
          </div>
        ),
        <div
          key={`panel-${crossfade.generation}`}
          className={crossfade.previousView !== null ? 'crossfade-panel crossfade-panel-enter' : 'crossfade-panel'}
        >
          <HeldPanel live={!save.resetting}>{renderView(view)}</HeldPanel>
        </div>,
      ]}
      bottomBar={
        view === 'setup' || view === 'recording' ? (
          <BottomBar
            themeMode={theme.mode}
            onThemeChange={(mode) => void theme.setTheme(mode)}
            userName={auth.user?.name}
            onSignOut={signOutFromMenu}
            hidden={bottomBarHidden}
            recording={view === 'recording'}
          />
        ) : null
      }
      updatePill={updatePill(view === 'recording', view === 'setup' || view === 'recording')}
    />
  );
}
