// The update routines: the check with its download, the install with the restart,
// and the retry. The state is kept here, in one place that every routine reads at
// once; the hook mirrors it into its render state.

import { Channel, invoke } from '../native';
import {
  errorText,
  InvalidTransitionError,
  isSignatureFailure,
  nextUpdateState,
  type UpdateEvent,
  type UpdateState,
} from './machine';
import { pageTelemetryDeps, recordUpdateEvent, type TelemetryDeps } from './telemetry';

/** What the updater's check answers for a newer version. */
export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
}

/** The shell's updater and process operations. */
export interface UpdaterOps {
  check: () => Promise<UpdateHandle | null>;
  /** Resolves with the resource id of the downloaded, verified package. */
  download: (handle: UpdateHandle) => Promise<number>;
  install: (handle: UpdateHandle, bytesRid: number) => Promise<void>;
  restart: () => Promise<void>;
}

export const shellUpdaterOps: UpdaterOps = {
  check: () => invoke<UpdateHandle | null>('plugin:updater|check'),
  download: async (handle) => {
    const onEvent = new Channel<unknown>(() => undefined); // progress is not shown
    try {
      return await invoke<number>('plugin:updater|download', { rid: handle.rid, onEvent });
    } finally {
      onEvent.close();
    }
  },
  install: async (handle, bytesRid) => {
    await invoke<null>('plugin:updater|install', { updateRid: handle.rid, bytesRid });
  },
  restart: async () => {
    await invoke<null>('plugin:process|restart');
  },
};

export interface UpdateControllerDeps {
  updater: UpdaterOps;
  telemetry: TelemetryDeps;
  onState: (state: UpdateState) => void;
  warn: (text: string) => void;
}

export const pageControllerDeps = (onState: (state: UpdateState) => void): UpdateControllerDeps => ({
  updater: shellUpdaterOps,
  telemetry: pageTelemetryDeps(),
  onState,
  warn: (text) => console.warn(text),
});

export class UpdateController {
  private current: UpdateState = 'idle';
  private handle: UpdateHandle | null = null;
  private bytesRid: number | null = null;
  /** The telemetry sends started so far (tests wait for them; nothing else does). */
  readonly sends: Promise<void>[] = [];

  constructor(private readonly deps: UpdateControllerDeps) {}

  get state(): UpdateState {
    return this.current;
  }

  get updateHandle(): UpdateHandle | null {
    return this.handle;
  }

  private apply(event: UpdateEvent, error?: unknown): void {
    let next: UpdateState;
    try {
      next = nextUpdateState(this.current, event);
    } catch (e) {
      if (e instanceof InvalidTransitionError) {
        this.deps.warn(`[update] invalid transition ${e.from} via ${e.event}`);
        return;
      }
      throw e;
    }
    this.current = next;
    this.deps.onState(next);
    const send = recordUpdateEvent(event, this.handle?.currentVersion, this.handle?.version, error, this.deps.telemetry);
    if (send) this.sends.push(send);
  }

  /** Checks for a newer version and downloads it; the guards make a second entry
   *  while work runs, or in a state that waits for the user, return at once. */
  async runUpdateCheck(): Promise<void> {
    const s = this.current;
    if (s === 'checking' || s === 'downloading' || s === 'installing') return;
    if (s === 'no_update' || s === 'check_failed' || s === 'download_failed') this.apply('reset');
    if (this.current !== 'idle') return;
    this.apply('check_started');
    let found: UpdateHandle | null;
    try {
      found = await this.deps.updater.check();
    } catch (error) {
      this.apply('check_failed', error);
      return;
    }
    if (found === null || found === undefined) {
      this.apply('no_update_found');
      return;
    }
    this.handle = found;
    this.apply('download_started');
    try {
      this.bytesRid = await this.deps.updater.download(found);
      this.apply('download_completed');
    } catch (error) {
      this.apply(isSignatureFailure(errorText(error)) ? 'signature_invalid_detected' : 'download_failed', error);
    }
  }

  /** Installs the downloaded update and restarts; never rejects. */
  /**
   * Installs and restarts. `mayRestart` tells whether ending the process now loses
   * nothing (no recording live, stopping, unsaved or uploading); it is asked before the
   * install and again before the restart. A restart that is no longer safe once the
   * install is done is left out: the installed update runs at the next start.
   */
  async restartNow(mayRestart: () => boolean = () => true): Promise<void> {
    if (this.current !== 'ready_to_install') return;
    const handle = this.handle;
    if (handle === null) {
      this.deps.warn('[update] restartNow called with no update handle');
      return;
    }
    if (!mayRestart()) {
      this.deps.warn('[update] restart refused: a recording is in progress');
      return;
    }
    this.apply('install_requested');
    try {
      await this.deps.updater.install(handle, this.bytesRid ?? 0);
      this.apply('install_completed');
      if (!mayRestart()) {
        this.deps.warn('[update] restart held back: a recording is in progress; the update runs at the next start');
        return;
      }
      await this.deps.updater.restart();
    } catch (error) {
      // After install_completed the state is relaunching, which no event leaves:
      // a failed restart only warns, and the update runs at the next start.
      this.apply('install_failed', error);
    }
  }

  /** Starts over after a failed install; never rejects. */
  async tryAgain(): Promise<void> {
    if (this.current !== 'install_failed') return;
    this.handle = null;
    this.bytesRid = null;
    this.apply('reset');
    await this.runUpdateCheck();
  }
}
