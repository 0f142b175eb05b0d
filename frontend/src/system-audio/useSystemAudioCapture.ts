import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { AudioLevelMessage, Channel } from '../native';
import { SystemAudioController, type SystemAudioDeps, type SystemAudioState } from './controller';

export interface UseSystemAudioCapture extends SystemAudioState {
  startCapture: (sessionId: string, levelChannel: Channel<AudioLevelMessage> | null) => Promise<void>;
  stopCapture: () => Promise<void>;
  retireSessionTerminal: () => Promise<void>;
  reset: () => void;
  openSettings: () => Promise<void>;
  restartApp: () => Promise<void>;
}

const defaultDeps: SystemAudioDeps = {
  now: () => Date.now(),
  randomId: () => crypto.randomUUID(),
};

/** The system-audio capture of the tutor's side; permission checks run while enabled. */
export function useSystemAudioCapture(
  permissionChecksEnabled: boolean,
  deps: SystemAudioDeps = defaultDeps,
): UseSystemAudioCapture {
  const [controller] = useState(() => new SystemAudioController(deps));
  const subscribe = useCallback(
    (onChange: () => void) => {
      controller.subscribe(onChange);
      return () => controller.subscribe(null);
    },
    [controller],
  );
  // Every update replaces `controller.state`, so the object itself is the snapshot.
  const state = useSyncExternalStore(subscribe, () => controller.state);

  useEffect(() => {
    controller.resumeStoredCleanup();
  }, [controller]);

  useEffect(() => {
    if (!permissionChecksEnabled) return;
    void controller.checkPermission(true);
    const onFocus = () => void controller.checkPermission(false);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [controller, permissionChecksEnabled]);

  const operations = useMemo(
    () => ({
      startCapture: (sessionId: string, levelChannel: Channel<AudioLevelMessage> | null) =>
        controller.startCapture(sessionId, levelChannel),
      stopCapture: () => controller.stopCapture(),
      retireSessionTerminal: () => controller.retireSessionTerminal(),
      reset: () => controller.reset(),
      openSettings: () => controller.openSettings(),
      restartApp: () => controller.restartApp(),
    }),
    [controller],
  );

  return { ...state, ...operations };
}
