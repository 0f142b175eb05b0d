import type { ReactNode } from 'react';

export type Screen = 'loading' | 'signIn' | 'main';

/** The screen to show: loading until the first status check settles, then sign-in
 *  while nobody is signed in, else the main screen. */
export function pickScreen(auth: { loading: boolean; authenticated: boolean }): Screen {
  if (auth.loading) return 'loading';
  if (!auth.authenticated) return 'signIn';
  return 'main';
}

function Container({ children }: { children: ReactNode }) {
  return (
    <main className="container">
      <div className="app-content">{children}</div>
    </main>
  );
}

export function LoadingScreen({ updatePill }: { updatePill?: ReactNode }) {
  return (
    <Container>
      <div className="loading">Loading...</div>
      {updatePill}
    </Container>
  );
}

export interface SignInScreenProps {
  signingIn: boolean;
  /** Why the last sign-in could not start, shown until the next attempt. */
  error?: string | null;
  onSignIn: () => void;
  updatePill?: ReactNode;
}

export function SignInScreen({ signingIn, error, onSignIn, updatePill }: SignInScreenProps) {
  return (
    <Container>
      <div className="auth-card">
        <div className="auth-logo-mark">
          <div className="auth-macron" />
          <span className="auth-logotype">Velmoranth</span>
        </div>
        <p className="auth-subtitle">Let your sessions speak for themselves</p>
        <button type="button" className="sign-in-btn" onClick={onSignIn} disabled={signingIn}>
          {signingIn ? 'Waiting for browser...' : 'Sign in to Velmoranth'}
        </button>
        {signingIn && <p className="auth-hint">Complete the sign-in in your browser, then return here.</p>}
        {!signingIn && error && (
          <p className="auth-error" role="alert">
            {error}
          </p>
        )}
      </div>
      {updatePill}
    </Container>
  );
}

export function MainScreen({ panels, bottomBar, updatePill }: { panels: ReactNode; bottomBar: ReactNode; updatePill?: ReactNode }) {
  return (
    <Container>
      <div className="crossfade-wrapper">{panels}</div>
      {bottomBar}
      {updatePill}
    </Container>
  );
}
