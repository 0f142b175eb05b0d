import { useCallback } from 'react';
import { useAuth } from '../auth';
import { useThemeMode } from '../settings';
import { BottomBar } from '../ui';
import { usePillForm } from '../window';
import { LoadingScreen, MainScreen, pickScreen, SignInScreen } from './screens';

export function App() {
  const auth = useAuth();
  const theme = useThemeMode();
  // The window form lives as long as the App; without a recording view it stays full.
  usePillForm({ isRecordingView: false });
  const { signIn, signOut } = auth;

  const startSignIn = useCallback(() => {
    void signIn();
  }, [signIn]);

  const signOutFromMenu = useCallback(() => {
    signOut().catch((error: unknown) => console.error('[auth] sign out failed:', String(error)));
  }, [signOut]);

  switch (pickScreen(auth)) {
    case 'loading':
      return <LoadingScreen />;
    case 'signIn':
      return <SignInScreen signingIn={auth.signingIn} onSignIn={startSignIn} />;
    case 'main':
      return (
        <MainScreen
          bottomBar={
            <BottomBar
              themeMode={theme.mode}
              onThemeChange={(mode) => void theme.setTheme(mode)}
              userName={auth.user?.name}
              onSignOut={signOutFromMenu}
              hidden={false}
              recording={false}
            />
          }
        >
          <div className="main-placeholder" />
        </MainScreen>
      );
  }
}
