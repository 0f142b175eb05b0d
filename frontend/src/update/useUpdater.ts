import { useCallback, useEffect, useRef, useState } from 'react';
import { pageControllerDeps, UpdateController, type UpdateControllerDeps } from './controller';
import type { UpdateState } from './machine';

/** The check runs at mount and then every 720 minutes. */
export const UPDATE_CHECK_INTERVAL_MS = 720 * 60 * 1000;

export interface UseUpdater {
  /** The current update state. */
  state: UpdateState;
  /** Installs the downloaded update and restarts the program (in `ready_to_install`);
   *  `mayRestart` says whether ending the program now loses nothing (see the controller). */
  restartNow: (mayRestart?: () => boolean) => Promise<void>;
  /** Forgets the failed update and checks afresh (in `install_failed`). */
  tryAgain: () => Promise<void>;
}

/**
 * The update machine. Call it once, at the top of `App`, whether or not anyone is
 * signed in: it checks at once, then on a 720-minute timer, downloads a newer version
 * in the background and reports every step to the service. Render
 * `<UpdatePill state={state} isRecording={...} onRestartNow={restartNow}
 * onTryAgain={tryAgain} />` last in the loading, sign-in and main views.
 *
 * `makeDeps` is for tests; the page's own updater, telemetry and console are the default.
 */
export function useUpdater(
  makeDeps: (onState: (state: UpdateState) => void) => UpdateControllerDeps = pageControllerDeps,
): UseUpdater {
  const [state, setState] = useState<UpdateState>('idle');
  const controller = useRef<UpdateController | null>(null);
  controller.current ??= new UpdateController(makeDeps(setState));
  const started = useRef(false);

  useEffect(() => {
    const c = controller.current!;
    if (!started.current) {
      started.current = true;
      void c.runUpdateCheck();
    }
    const timer = setInterval(() => void c.runUpdateCheck(), UPDATE_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);

  const restartNow = useCallback((mayRestart?: () => boolean) => controller.current!.restartNow(mayRestart), []);
  const tryAgain = useCallback(() => controller.current!.tryAgain(), []);
  return { state, restartNow, tryAgain };
}
