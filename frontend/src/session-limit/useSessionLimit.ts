import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { invoke, listen } from '../native';
import type { SessionLimitState, UnlistenFn } from '../native';
import { MAX_RECORDING_SECONDS } from '../recording/contract';
import { parseSessionLimitState } from './parse';

/** When the native side warns that the session limit is near. */
export const SESSION_WARNING_SECONDS = 10_500;
export const INVALID_AUTHORITY_RESPONSE = 'Invalid session-limit authority response';

/** One arming of the limit: the same only when both fields are equal. */
export interface SessionLimitAuthority {
  readonly sessionId: string;
  readonly generation: number;
}

export interface SessionLimitProps {
  sessionId: string | null;
  isRecording: boolean;
  isTerminating: boolean;
  elapsedSeconds: number;
  onLimitReached: () => void;
}

export interface UseSessionLimit {
  warningActive: boolean;
  /** Arms the limit for a session; rejects with the native error text, or with
   *  `INVALID_AUTHORITY_RESPONSE` when the reply is not a state of that session. */
  arm: (sessionId: string) => Promise<SessionLimitAuthority>;
  /** Disarms the given arming (default: the held one); rejects when the command fails. */
  disarm: (authority?: SessionLimitAuthority | null) => Promise<void>;
  /** Forgets the held arming without a native call. */
  reset: () => void;
}

const sameAuthority = (a: SessionLimitAuthority | null, b: SessionLimitAuthority | null) =>
  a !== null && b !== null && a.sessionId === b.sessionId && a.generation === b.generation;

const ignore = () => {};

/** The front end's side of the three-hour session limit. The native supervisor is the
 *  only judge of the deadline: the local clock only makes the hook ask again. */
export function useSessionLimit(props: SessionLimitProps): UseSessionLimit {
  const { sessionId, isRecording, isTerminating, elapsedSeconds } = props;
  const [warning, setWarning] = useState(false);
  const [heldSessionId, setHeldSessionId] = useState<string | null>(null);

  const latest = useRef(props);
  useLayoutEffect(() => {
    latest.current = props;
  });

  const held = useRef<SessionLimitAuthority | null>(null);
  const armTicket = useRef(0);
  const latch = useRef(false);
  const inFlight = useRef<Promise<void> | null>(null);
  const warnCheckDone = useRef(false);
  const limitCheckDone = useRef(false);

  const hold = useCallback((authority: SessionLimitAuthority | null) => {
    held.current = authority;
    setHeldSessionId(authority?.sessionId ?? null);
  }, []);

  /** The private part of a clear; the rendered part follows in `clear` or in render. */
  const clearPrivate = useCallback((forget: boolean) => {
    inFlight.current = null;
    latch.current = false;
    warnCheckDone.current = false;
    limitCheckDone.current = false;
    if (forget) held.current = null;
  }, []);

  const clear = useCallback(
    (forget: boolean) => {
      clearPrivate(forget);
      setWarning(false);
      if (forget) hold(null);
    },
    [clearPrivate, hold],
  );

  const applyState = useCallback((value: unknown) => {
    const state = parseSessionLimitState(value);
    if (state === null) return;
    const authority = held.current;
    const p = latest.current;
    if (
      authority === null ||
      !sameAuthority(authority, state) ||
      p.sessionId !== state.sessionId ||
      !p.isRecording ||
      p.isTerminating
    ) {
      return;
    }
    if (state.phase === 'warned' || state.phase === 'limitReached') setWarning(true);
    if (state.phase === 'limitReached' && !latch.current) {
      latch.current = true;
      latest.current.onLimitReached();
    }
  }, []);

  const refresh = useCallback((): Promise<void> => {
    if (inFlight.current !== null) return inFlight.current;
    const authority = held.current;
    if (authority === null) return Promise.resolve();
    const tracked: Promise<void> = invoke<SessionLimitState | null>('get_session_limit_state', {
      sessionId: authority.sessionId,
      generation: authority.generation,
    })
      .then((reply) => {
        if (reply !== null) applyState(reply);
      })
      .finally(() => {
        if (inFlight.current === tracked) inFlight.current = null;
      });
    inFlight.current = tracked;
    return tracked;
  }, [applyState]);

  const arm = useCallback(
    async (id: string): Promise<SessionLimitAuthority> => {
      armTicket.current += 1;
      const ticket = armTicket.current;
      const reply = await invoke<unknown>('arm_session_limit', { sessionId: id });
      const state = parseSessionLimitState(reply);
      if (state === null || state.sessionId !== id) throw INVALID_AUTHORITY_RESPONSE;
      const authority: SessionLimitAuthority = Object.freeze({
        sessionId: state.sessionId,
        generation: state.generation,
      });
      if (armTicket.current !== ticket) return authority;
      if (!sameAuthority(held.current, authority)) {
        clear(false);
        hold(authority);
      }
      applyState(state);
      await refresh().catch(ignore);
      return authority;
    },
    [applyState, clear, hold, refresh],
  );

  const disarm = useCallback(
    async (authority?: SessionLimitAuthority | null): Promise<void> => {
      const target = authority ?? held.current;
      if (target === null) return;
      try {
        await invoke<boolean>('disarm_session_limit', {
          sessionId: target.sessionId,
          generation: target.generation,
        });
      } finally {
        if (sameAuthority(held.current, target)) clear(true);
      }
    },
    [clear],
  );

  const reset = useCallback(() => {
    armTicket.current += 1;
    clear(true);
  }, [clear]);

  // The two native events; one refresh once both listen.
  useEffect(() => {
    let disposed = false;
    const unlisteners: UnlistenFn[] = [];
    const onState = (event: { payload: unknown }) => applyState(event.payload);
    const register = (name: string) =>
      listen<unknown>(name, onState).then((unlisten) => {
        if (disposed) unlisten();
        else unlisteners.push(unlisten);
      });
    void Promise.all([register('session-limit-warning'), register('session-limit-reached')]).then(() => {
      if (!disposed) refresh().catch(ignore);
    }, ignore);
    return () => {
      disposed = true;
      for (const unlisten of unlisteners.splice(0)) unlisten();
    };
  }, [applyState, refresh]);

  // A window that comes back to the front asks again.
  useEffect(() => {
    const onFocus = () => refresh().catch(ignore);
    const onVisibility = () => {
      if (document.visibilityState === 'visible') refresh().catch(ignore);
    };
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [refresh]);

  // Another session drops the arming; a stop only lowers the warning and the latch.
  // The rendered flags follow in the render that saw the change, the private values in
  // the effect after it.
  const [seen, setSeen] = useState({ sessionId, isRecording, isTerminating });
  if (seen.sessionId !== sessionId || seen.isRecording !== isRecording || seen.isTerminating !== isTerminating) {
    setSeen({ sessionId, isRecording, isTerminating });
    if (heldSessionId !== null && heldSessionId !== sessionId) {
      setHeldSessionId(null);
      setWarning(false);
    } else if (!isRecording || isTerminating) {
      setWarning(false);
    }
  }
  useEffect(() => {
    if (held.current !== null && held.current.sessionId !== sessionId) {
      clearPrivate(true);
    } else if (!isRecording || isTerminating) {
      latch.current = false;
    }
  }, [sessionId, isRecording, isTerminating, clearPrivate]);

  // The local clock only asks; the native answer decides.
  useEffect(() => {
    const authority = held.current;
    if (authority === null || authority.sessionId !== sessionId || !isRecording || isTerminating) return;
    let marked = false;
    if (elapsedSeconds >= SESSION_WARNING_SECONDS && !warnCheckDone.current) {
      warnCheckDone.current = true;
      marked = true;
    }
    if (elapsedSeconds >= MAX_RECORDING_SECONDS && !limitCheckDone.current) {
      limitCheckDone.current = true;
      marked = true;
    }
    if (marked) refresh().catch(ignore);
  }, [elapsedSeconds, sessionId, isRecording, isTerminating, refresh]);

  const warningActive = warning && isRecording && !isTerminating && heldSessionId !== null && heldSessionId === sessionId;

  return useMemo(() => ({ warningActive, arm, disarm, reset }), [warningActive, arm, disarm, reset]);
}
