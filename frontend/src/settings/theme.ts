import { useCallback, useEffect, useRef, useState } from 'react';
import { readSetting, writeSetting } from './store';

export type ThemeMode = 'system' | 'light' | 'dark';

const THEME_MODES: readonly ThemeMode[] = ['system', 'light', 'dark'];

export function isThemeMode(value: unknown): value is ThemeMode {
  return typeof value === 'string' && (THEME_MODES as readonly string[]).includes(value);
}

/** Sets the root element's theme class; other classes on it stay. */
export function applyThemeClass(mode: ThemeMode): void {
  const root = document.documentElement;
  root.classList.remove('light', 'dark');
  if (mode === 'light') root.classList.add('light');
  else if (mode === 'dark') root.classList.add('dark');
}

export interface ThemeModeState {
  mode: ThemeMode;
  setTheme: (mode: ThemeMode) => Promise<void>;
}

/** The colour theme: "system" until the stored choice arrives; choices are stored. */
export function useThemeMode(): ThemeModeState {
  const [mode, setMode] = useState<ThemeMode>('system');
  // A choice made while the stored one was still being read is the newer of the two.
  const userChose = useRef(false);

  useEffect(() => {
    let mounted = true;
    void readSetting('themeMode').then((stored) => {
      if (!mounted || userChose.current || !isThemeMode(stored)) return;
      setMode(stored);
      applyThemeClass(stored);
    });
    return () => {
      mounted = false;
    };
  }, []);

  const setTheme = useCallback(async (next: ThemeMode) => {
    userChose.current = true;
    setMode(next);
    applyThemeClass(next);
    await writeSetting('themeMode', next);
  }, []);

  return { mode, setTheme };
}
