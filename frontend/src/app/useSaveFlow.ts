import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke } from '../native';
import type { CreateSessionParams } from '../native';
import { systemAudioSummary, type UseRecordingSession } from '../session';
import { signInRefused, type UploadOperation, type UseUpload } from '../upload';
import type { SessionLimitApi } from './deps';

export interface SaveValues {
  targetLanguage: string;
  tutorName: string;
  sessionTitle: string;
}

export type SaveFailure = 'upload' | 'create_session' | null;

export interface SaveFlowDeps {
  session: UseRecordingSession;
  upload: UseUpload;
  limit: Pick<SessionLimitApi, 'disarm' | 'reset'>;
  authenticated: boolean;
  /** The tracks a save uploads, from the result interpretation. */
  tabPath: string | null;
  micPath: string | null;
  tabKnownSilent: boolean;
  /** Sets the session language shown by the form. */
  setSessionLanguage: (language: string) => void;
  /** Retires the finished capture's terminal record; rejects when that fails. */
  retireSessionTerminal: () => Promise<void>;
  /** The rest of the full reset: capture hooks, recording session, levels, flow state. */
  resetCaptures: () => void;
  endPillDragGesture: () => void;
}

export interface SaveFlow {
  uploadFlow: boolean;
  formValues: SaveValues | null;
  saveFailure: SaveFailure;
  saving: boolean;
  doneDisabled: boolean;
  saveUnderway: boolean;
  /** A full reset (Done or discard) is running: what the view shows is being taken
   *  down step by step, and the window keeps showing it as it was until the reset ends. */
  resetting: boolean;
  submitSave: (values: SaveValues) => Promise<void>;
  beginSave: (values: SaveValues) => Promise<void>;
  /** Registers again after a session error, with the values the form shows now. */
  retryCreateSession: (values?: SaveValues) => Promise<void>;
  discardRecording: () => Promise<void>;
  resetToSetup: () => Promise<void>;
}

interface PendingRequest {
  operation: UploadOperation;
  params: CreateSessionParams;
}

/** The App's save routines: upload, session registration, deletion and the full reset. */
export function useSaveFlow(deps: SaveFlowDeps): SaveFlow {
  const depsRef = useRef(deps);
  useLayoutEffect(() => {
    depsRef.current = deps;
  });

  const [uploadFlow, setUploadFlowState] = useState(false);
  const uploadFlowRef = useRef(false);
  const [formValues, setFormValuesState] = useState<SaveValues | null>(null);
  const formValuesRef = useRef<SaveValues | null>(null);
  const [saveFailure, setSaveFailureState] = useState<SaveFailure>(null);
  const saveFailureRef = useRef<SaveFailure>(null);
  const saveStartedRef = useRef(false);
  const inFlightRef = useRef(false);
  const [saving, setSaving] = useState(false);
  const [doneDisabled, setDoneDisabled] = useState(false);
  const currentOpRef = useRef<UploadOperation | null>(null);
  const pendingRef = useRef<PendingRequest | null>(null);
  const lastRegisteredRef = useRef<UploadOperation | null>(null);
  // The tracks the current save handed to the upload.
  const sentRef = useRef<{ tab: boolean; mic: boolean } | null>(null);
  const [saveStarted, setSaveStarted] = useState(false);
  const [resetting, setResetting] = useState(false);

  const setUploadFlow = useCallback((value: boolean) => {
    uploadFlowRef.current = value;
    setUploadFlowState(value);
  }, []);
  const setFormValues = useCallback((value: SaveValues | null) => {
    formValuesRef.current = value;
    setFormValuesState(value);
  }, []);
  const setSaveFailure = useCallback((value: SaveFailure) => {
    saveFailureRef.current = value;
    setSaveFailureState(value);
  }, []);

  const clearSaveState = useCallback(() => {
    currentOpRef.current = null;
    pendingRef.current = null;
    lastRegisteredRef.current = null;
    sentRef.current = null;
    saveStartedRef.current = false;
    setSaveStarted(false);
    inFlightRef.current = false;
    setSaving(false);
    setDoneDisabled(false);
    setSaveFailure(null);
  }, [setSaveFailure]);

  const releaseOperation = useCallback((operation: UploadOperation) => {
    if (currentOpRef.current !== operation) return;
    if (!depsRef.current.upload.isOperationCurrent(operation)) return;
    inFlightRef.current = false;
    setDoneDisabled(false);
  }, []);

  const stillCurrent = (operation: UploadOperation) =>
    currentOpRef.current === operation && depsRef.current.upload.isOperationCurrent(operation);

  const beginSave = useCallback(
    async (values: SaveValues) => {
      if (saveStartedRef.current || inFlightRef.current) return;
      saveStartedRef.current = true;
      setSaveStarted(true);
      inFlightRef.current = true;
      setSaving(true);
      setDoneDisabled(true);
      const d = depsRef.current;
      const sessionId = d.session.sessionId;
      if (!sessionId) {
        clearSaveState();
        return;
      }
      const operation = d.upload.beginOperation(sessionId);
      currentOpRef.current = operation;
      pendingRef.current = null;
      lastRegisteredRef.current = null;
      setSaveFailure(null);
      d.setSessionLanguage(values.targetLanguage);
      setFormValues(values);
      const { tabPath, micPath, tabKnownSilent } = d;
      sentRef.current = { tab: tabPath !== null, mic: micPath !== null };
      try {
        const ok = await d.upload.startUpload(operation, tabPath, micPath, { tabKnownSilent });
        if (!stillCurrent(operation)) return;
        if (!ok) {
          if (tabPath === null && micPath === null) {
            clearSaveState();
            return;
          }
          setSaveFailure('upload');
          setUploadFlow(true);
          releaseOperation(operation);
          return;
        }
        setUploadFlow(true);
      } catch (error) {
        console.error('[save] failed before upload settled:', String(error));
        if (!stillCurrent(operation)) return;
        setSaveFailure('upload');
        setUploadFlow(true);
        releaseOperation(operation);
      }
    },
    [clearSaveState, releaseOperation, setFormValues, setSaveFailure, setUploadFlow],
  );

  const registerSession = useCallback(
    async (values: SaveValues, operation: UploadOperation) => {
      const d = depsRef.current;
      if (!stillCurrent(operation) || d.session.sessionId !== operation.sessionId || !d.session.startedAt) {
        releaseOperation(operation);
        return;
      }
      const tabKey = d.upload.tabR2Key;
      const micKey = d.upload.micR2Key;
      const summary = systemAudioSummary(
        d.session.tabResult,
        tabKey !== null ? d.session.tabParticipation : 'unavailable',
      );
      const micResult = d.session.micResult;
      const params: CreateSessionParams = {
        sessionId: operation.sessionId,
        startedAt: d.session.startedAt,
        tabR2Key: tabKey,
        micR2Key: micKey,
        targetLanguage: values.targetLanguage,
        tutorName: values.tutorName === '' ? null : values.tutorName,
        sessionTitle: values.sessionTitle === '' ? null : values.sessionTitle,
        participatingStreams: [...(tabKey !== null ? ['tab' as const] : []), ...(micKey !== null ? ['mic' as const] : [])],
        tabDurationSecs: summary.durationSecs,
        tabBytes: summary.bytes,
        micDurationSecs: micKey !== null ? (micResult?.duration_secs ?? null) : null,
        micBytes: micKey !== null ? (micResult?.bytes_written ?? null) : null,
        systemAudio: summary,
      };
      pendingRef.current = { operation, params };
      setUploadFlow(true);
      const id = await d.upload.createSession(operation, params);
      if (!stillCurrent(operation)) return;
      setSaveFailure(id ? null : 'create_session');
      releaseOperation(operation);
    },
    [releaseOperation, setSaveFailure, setUploadFlow],
  );

  const retryCreateSession = useCallback(
    async (values?: SaveValues) => {
      const pending = pendingRef.current;
      if (
        inFlightRef.current ||
        !saveStartedRef.current ||
        saveFailureRef.current !== 'create_session' ||
        !pending ||
        !stillCurrent(pending.operation)
      ) {
        return;
      }
      inFlightRef.current = true;
      setDoneDisabled(true);
      setSaveFailure(null);
      // The uploaded tracks stay as they are; the language, tutor and title are the
      // ones the form shows now, which the user may have corrected after the error.
      let request = pending;
      if (values) {
        request = {
          operation: pending.operation,
          params: {
            ...pending.params,
            targetLanguage: values.targetLanguage,
            tutorName: values.tutorName === '' ? null : values.tutorName,
            sessionTitle: values.sessionTitle === '' ? null : values.sessionTitle,
          },
        };
        pendingRef.current = request;
        depsRef.current.setSessionLanguage(values.targetLanguage);
        setFormValues(values);
      }
      const id = await depsRef.current.upload.createSession(request.operation, request.params);
      if (!stillCurrent(request.operation)) return;
      setSaveFailure(id ? null : 'create_session');
      releaseOperation(request.operation);
    },
    [releaseOperation, setFormValues, setSaveFailure],
  );

  const submitSave = useCallback(
    async (values: SaveValues) => {
      if (saveFailureRef.current === 'create_session') {
        await retryCreateSession(values);
        return;
      }
      if (saveFailureRef.current === 'upload') {
        depsRef.current.upload.reset();
        clearSaveState();
        setUploadFlow(false);
      }
      await beginSave(values);
    },
    [beginSave, clearSaveState, retryCreateSession, setUploadFlow],
  );

  // Registration follows a successful upload by itself, once per operation.
  const { upload } = deps;
  useEffect(() => {
    const operation = currentOpRef.current;
    const values = formValuesRef.current;
    if (upload.phase !== 'upload_complete' || !values || !operation) return;
    if (lastRegisteredRef.current === operation) return;
    lastRegisteredRef.current = operation;
    void registerSession(values, operation);
  }, [upload.phase, formValues, registerSession]);

  // The local recordings go as soon as the session exists on the service, unless a
  // track handed to the upload never reached it: the session is registered with what
  // did, and the recording that did not stays on this computer rather than being lost.
  const sessionId = deps.session.sessionId;
  useEffect(() => {
    if (upload.phase !== 'done' || !sessionId) return;
    void depsRef.current.limit.disarm().catch(() => undefined);
    const sent = sentRef.current;
    const u = depsRef.current.upload;
    if (sent && ((sent.tab && u.tabR2Key === null) || (sent.mic && u.micR2Key === null))) {
      console.error('[save] a track was not uploaded; the local recordings are kept');
      return;
    }
    invoke('delete_session_files', { sessionId }).catch(() => undefined);
  }, [upload.phase, sessionId]);

  // Signing in again clears an upload that failed for want of a sign-in.
  const { authenticated } = deps;
  const wasAuthenticated = useRef(authenticated);
  useEffect(() => {
    const before = wasAuthenticated.current;
    wasAuthenticated.current = authenticated;
    if (!authenticated || before) return;
    const u = depsRef.current.upload;
    if (u.phase === 'error' && signInRefused(u.errorDetail)) {
      u.reset();
      clearSaveState();
      // The form comes back: with the flag left set, the cleared upload would show an
      // upload view with nothing running.
      setUploadFlow(false);
    }
  }, [authenticated, clearSaveState, setUploadFlow]);

  const resetToSetup = useCallback(async () => {
    if (inFlightRef.current) return;
    setResetting(true);
    try {
      const d = depsRef.current;
      d.endPillDragGesture();
      await d.limit.disarm().catch(() => undefined);
      depsRef.current.limit.reset();
      depsRef.current.upload.reset();
      clearSaveState();
      try {
        await depsRef.current.retireSessionTerminal();
      } catch (error) {
        // The capture keeps its terminal record for a later retire; the user still
        // gets back to the setup view rather than an upload view with no way out.
        console.error('[reset] retire failed, kept for a later retire:', String(error));
      }
      const last = depsRef.current;
      last.resetCaptures();
      setFormValues(null);
      setUploadFlow(false);
    } finally {
      setResetting(false);
    }
  }, [clearSaveState, setFormValues, setUploadFlow]);

  const discardRecording = useCallback(async () => {
    if (inFlightRef.current || (saveStartedRef.current && saveFailureRef.current === null)) return;
    const sessionId = depsRef.current.session.sessionId;
    if (sessionId) await invoke('delete_session_files', { sessionId });
    await resetToSetup();
  }, [resetToSetup]);

  return {
    uploadFlow,
    formValues,
    saveFailure,
    saving,
    doneDisabled,
    saveUnderway: saveStarted && saveFailure === null,
    resetting,
    submitSave,
    beginSave,
    retryCreateSession,
    discardRecording,
    resetToSetup,
  };
}
