import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invoke, listen } from '../native';
import { isAuthStatus, UNEXPECTED_AUTH_STATUS } from '../auth';
import type { CreateSessionParams, UnlistenFn, UploadResult, UploadStep } from '../native';

export type UploadPhase = 'idle' | 'uploading' | 'upload_complete' | 'creating_session' | 'done' | 'error';
export type UploadStepName = 'uploading_tab' | 'uploading_mic' | 'creating_session';

export interface UploadState {
  phase: UploadPhase;
  currentStep: UploadStepName | null;
  errorDetail: string | null;
  tabR2Key: string | null;
  micR2Key: string | null;
  serverSessionId: string | null;
}

export interface UploadOperation {
  readonly sessionId: string;
  readonly generation: number;
}

export interface UseUpload extends UploadState {
  beginOperation: (sessionId: string) => UploadOperation;
  isOperationCurrent: (operation: UploadOperation) => boolean;
  startUpload: (
    operation: UploadOperation,
    tabPath: string | null,
    micPath: string | null,
    options?: { tabKnownSilent?: boolean },
  ) => Promise<boolean>;
  createSession: (operation: UploadOperation, params: CreateSessionParams) => Promise<string | null>;
  reset: () => void;
}

export const NOTHING_TO_UPLOAD = 'No verified audio is available to upload.';
export const NOT_AUTHENTICATED = 'Not authenticated';
export const UNEXPECTED_UPLOAD_REPLY = 'The upload could not be confirmed: the answer had an unexpected shape.';
export const UNEXPECTED_SESSION_REPLY = 'The session could not be confirmed: the answer had no session id.';

const isKeyOrNull = (value: unknown) => value === null || typeof value === 'string';

function isUploadResult(value: unknown): value is UploadResult {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const result = value as Record<string, unknown>;
  return isKeyOrNull(result.tab_r2_key) && isKeyOrNull(result.mic_r2_key);
}
/** Whether a save's error means the sign-in is no longer good: the native side found
 *  none, or the service refused the token (expired or revoked) at a presign or at the
 *  registration, which no retry under the same sign-in can get past. A storage upload
 *  refused with 401 is an expired upload address, not the sign-in. */
export function signInRefused(errorDetail: string | null): boolean {
  const text = (errorDetail ?? '').toLowerCase();
  return (
    text.includes('not authenticated') ||
    text.includes('presign failed (http 401') ||
    text.includes('session creation failed (http 401')
  );
}

export const SILENT_TUTOR_WITHOUT_MIC =
  'Your microphone audio couldn’t be uploaded, and your tutor’s audio was silent. Try saving again.';

const INITIAL: UploadState = {
  phase: 'idle',
  currentStep: null,
  errorDetail: null,
  tabR2Key: null,
  micR2Key: null,
  serverSessionId: null,
};

const CREATE_SESSION_KEYS: (keyof CreateSessionParams)[] = [
  'sessionId',
  'startedAt',
  'tabR2Key',
  'micR2Key',
  'targetLanguage',
  'tutorName',
  'sessionTitle',
  'participatingStreams',
  'tabDurationSecs',
  'tabBytes',
  'micDurationSecs',
  'micBytes',
  'systemAudio',
];

const isTerminal = (phase: UploadPhase) => phase === 'done' || phase === 'error';

/** Uploads a session's tracks and registers the session. Every answer is tied to one
 *  save attempt: a reset or a newer attempt makes a late answer change nothing. */
export function useUpload(): UseUpload {
  const [state, setState] = useState<UploadState>(INITIAL);
  const phase = useRef<UploadPhase>('idle');
  const operationGeneration = useRef(0);
  const current = useRef<UploadOperation | null>(null);
  const uploadAttempt = useRef(0);
  const sessionAttempt = useRef(0);

  const render = useCallback((patch: Partial<UploadState>) => {
    if (patch.phase !== undefined) phase.current = patch.phase;
    setState((s) => ({ ...s, ...patch }));
  }, []);

  useEffect(() => {
    let active = true;
    let unlisten: UnlistenFn | null = null;
    void listen<UploadStep>('upload-step', (event) => {
      const step = event.payload?.step;
      if ((step === 'uploading_tab' || step === 'uploading_mic') && phase.current === 'uploading') {
        setState((s) => ({ ...s, currentStep: step }));
      } else if (step === 'creating_session' && phase.current === 'creating_session') {
        setState((s) => ({ ...s, currentStep: 'creating_session' }));
      }
    }).then(
      (fn) => {
        if (active) unlisten = fn;
        else fn();
      },
      () => undefined,
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, []);

  const beginOperation = useCallback((sessionId: string): UploadOperation => {
    const existing = current.current;
    if (existing && existing.sessionId === sessionId && existing.generation === operationGeneration.current) {
      return existing;
    }
    current.current = Object.freeze({ sessionId, generation: operationGeneration.current });
    return current.current;
  }, []);

  const isOperationCurrent = useCallback((operation: UploadOperation): boolean => {
    const op = current.current;
    return op !== null && op.sessionId === operation.sessionId && op.generation === operation.generation;
  }, []);

  const startUpload = useCallback(
    async (
      operation: UploadOperation,
      tabPath: string | null,
      micPath: string | null,
      options: { tabKnownSilent?: boolean } = {},
    ): Promise<boolean> => {
      if (!isOperationCurrent(operation)) return false;
      const attempt = ++uploadAttempt.current;
      const tabKnownSilent = options.tabKnownSilent === true;
      const stillOurs = () => isOperationCurrent(operation) && uploadAttempt.current === attempt;
      const mayRender = () => stillOurs() && !isTerminal(phase.current);

      if (micPath === null && (tabPath === null || tabKnownSilent)) {
        if (mayRender()) render({ phase: 'idle', errorDetail: NOTHING_TO_UPLOAD });
        return false;
      }
      if (mayRender()) render({ phase: 'uploading', errorDetail: null });
      try {
        const status = await invoke<unknown>('check_auth_status');
        if (!stillOurs()) return false;
        if (!isAuthStatus(status)) {
          if (mayRender()) render({ phase: 'error', errorDetail: UNEXPECTED_AUTH_STATUS });
          return false;
        }
        if (!status.authenticated) {
          if (mayRender()) render({ phase: 'error', errorDetail: NOT_AUTHENTICATED });
          return false;
        }
        const result = await invoke<unknown>('start_upload', {
          sessionId: operation.sessionId,
          tabPath,
          micPath,
          tabKnownSilent,
        });
        if (!stillOurs()) return false;
        if (!isUploadResult(result)) {
          if (mayRender()) render({ phase: 'error', currentStep: null, errorDetail: UNEXPECTED_UPLOAD_REPLY });
          return false;
        }
        if (tabKnownSilent && !result.mic_r2_key) {
          if (mayRender()) render({ phase: 'error', currentStep: null, errorDetail: SILENT_TUTOR_WITHOUT_MIC });
          return false;
        }
        if (mayRender()) {
          render({
            phase: 'upload_complete',
            currentStep: null,
            tabR2Key: result.tab_r2_key,
            micR2Key: result.mic_r2_key,
          });
        }
        return true;
      } catch (error) {
        console.error('[upload] startUpload failed:', error);
        if (mayRender()) render({ phase: 'error', errorDetail: String(error) });
        return false;
      }
    },
    [isOperationCurrent, render],
  );

  const createSession = useCallback(
    async (operation: UploadOperation, params: CreateSessionParams): Promise<string | null> => {
      if (!isOperationCurrent(operation)) return null;
      const attempt = ++sessionAttempt.current;
      const stillOurs = () => isOperationCurrent(operation) && sessionAttempt.current === attempt;
      if (!isTerminal(phase.current)) {
        render({ phase: 'creating_session', currentStep: 'creating_session', errorDetail: null });
      }
      const args: Record<string, unknown> = {};
      for (const key of CREATE_SESSION_KEYS) args[key] = params[key];
      try {
        const serverSessionId = await invoke<unknown>('create_session', args);
        if (!stillOurs()) return null;
        // Without an id there is no session page to show, and the done view and the
        // deletion of the local recordings both wait for one.
        if (typeof serverSessionId !== 'string' || serverSessionId === '') {
          console.error('[upload] createSession failed:', UNEXPECTED_SESSION_REPLY);
          if (phase.current !== 'done') render({ phase: 'error', errorDetail: UNEXPECTED_SESSION_REPLY });
          return null;
        }
        if (phase.current !== 'done') render({ phase: 'done', currentStep: null, serverSessionId });
        return serverSessionId;
      } catch (error) {
        console.error('[upload] createSession failed:', error);
        if (stillOurs() && phase.current !== 'done') render({ phase: 'error', errorDetail: String(error) });
        return null;
      }
    },
    [isOperationCurrent, render],
  );

  const reset = useCallback(() => {
    operationGeneration.current += 1;
    uploadAttempt.current += 1;
    sessionAttempt.current += 1;
    current.current = null;
    phase.current = 'idle';
    setState(INITIAL);
  }, []);

  const operations = useMemo(
    () => ({ beginOperation, isOperationCurrent, startUpload, createSession, reset }),
    [beginOperation, isOperationCurrent, startUpload, createSession, reset],
  );
  return { ...state, ...operations };
}
