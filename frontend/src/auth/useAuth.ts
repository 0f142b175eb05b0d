import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../native';
import type { AuthStatus, AuthUser, UnlistenFn } from '../native';

export interface AuthState {
  authenticated: boolean;
  user: AuthUser | null;
  loading: boolean;
  signingIn: boolean;
}

export interface UseAuth extends AuthState {
  /** Why the last sign-in could not start (its browser did not open, say), until the
   *  next sign-in or a completed one. */
  signInError: string | null;
  signIn: () => Promise<void>;
  signOut: () => Promise<void>;
}

const CHECKING: AuthState = { authenticated: false, user: null, loading: true, signingIn: false };
const SIGNED_OUT: AuthState = { authenticated: false, user: null, loading: false, signingIn: false };

export const UNEXPECTED_AUTH_STATUS = 'The sign-in status could not be read: the answer had an unexpected shape.';

const isTextOrNull = (value: unknown) => value === null || typeof value === 'string';

function isAuthUser(value: unknown): value is AuthUser {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const user = value as Record<string, unknown>;
  return (
    typeof user.id === 'string' && typeof user.email === 'string' && isTextOrNull(user.name) && isTextOrNull(user.image)
  );
}

/** A well-formed status: whether someone is signed in, and who when known. */
export function isAuthStatus(value: unknown): value is AuthStatus {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const status = value as Record<string, unknown>;
  return typeof status.authenticated === 'boolean' && (status.user === null || isAuthUser(status.user));
}

/** Whether a user is signed in: one status check at mount, then the sign-in events. */
export function useAuth(): UseAuth {
  const [state, setState] = useState<AuthState>(CHECKING);
  const [signInError, setSignInError] = useState<string | null>(null);
  // A completed sign-in is newer than any status reply still on its way: such a reply
  // was read before the credentials were stored, so it must not sign the user out.
  const signedInByEvent = useRef(false);
  // One status check per mount, also when React runs the mount effect twice.
  const statusCheck = useRef<Promise<unknown> | null>(null);

  useEffect(() => {
    let mounted = true;
    statusCheck.current ??= invoke<unknown>('check_auth_status');
    statusCheck.current.then(
      (status) => {
        if (!mounted || signedInByEvent.current) return;
        if (!isAuthStatus(status)) {
          console.error('[auth]', UNEXPECTED_AUTH_STATUS);
          setState(SIGNED_OUT);
          return;
        }
        setState({ authenticated: status.authenticated, user: status.user, loading: false, signingIn: false });
      },
      () => {
        if (!mounted || signedInByEvent.current) return;
        setState(SIGNED_OUT);
      },
    );
    return () => {
      mounted = false;
    };
  }, []);

  useEffect(() => {
    let active = true;
    const unlistens: UnlistenFn[] = [];
    const keep = (unlisten: UnlistenFn) => {
      // A registration that completes after unmount is ended at once.
      if (active) unlistens.push(unlisten);
      else unlisten();
    };
    void listen<AuthUser>('auth-success', (event) => {
      signedInByEvent.current = true;
      setSignInError(null);
      setState({ authenticated: true, user: event.payload, loading: false, signingIn: false });
    }).then(keep, () => undefined);
    void listen<string>('auth-error', () => {
      setState((s) => ({ ...s, signingIn: false }));
    }).then(keep, () => undefined);
    return () => {
      active = false;
      for (const unlisten of unlistens) unlisten();
    };
  }, []);

  const signIn = useCallback(async () => {
    setState((s) => ({ ...s, signingIn: true }));
    setSignInError(null);
    try {
      await invoke('start_auth');
    } catch (error) {
      const text = String(error);
      console.error('[auth] sign-in could not start:', text);
      setSignInError(text);
      setState((s) => ({ ...s, signingIn: false }));
    }
  }, []);

  const signOut = useCallback(async () => {
    await invoke('sign_out');
    setState(SIGNED_OUT);
  }, []);

  return { ...state, signInError, signIn, signOut };
}
