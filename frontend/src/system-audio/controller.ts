// The tutor's side of a recording: one loopback capture attempt per recording, its
// native status messages, its stop, and exactly one outcome per attempt. Every reply
// is checked before use; late answers of attempts that are no longer current only
// release the native side. Native terminal records are acknowledged and retired, and
// a capture whose native cleanup cannot be confirmed blocks further starts until a
// later process has reconciled it.
//
// The attempt and the pure steps that read its replies are in attempt.ts, the native
// terminal records' acknowledgement and retirement in settlement.ts, the cleanup
// record and its reconciliation in cleanupRecord.ts; this class carries them out.

import { Channel, invoke } from '../native';
import type { AudioLevelMessage, CapturePermissionStatus } from '../native';
import { detectPlatform } from '../platform';
import {
  type CleanupRecord,
  type CleanupRecordLoad,
  adoptCleanupRecord,
  cleanupRecordFor,
  clearCleanupRecord,
  type CleanupRecordRead,
  readCleanupRecord,
  reconcileWithNative,
  recordNamesAttempt,
  RECORD_MALFORMED,
  RECORD_UNREADABLE,
  removeStoredRecord,
  sendSystemAudioDiagnostic,
  storeCleanupRecord,
} from './cleanupRecord';
import {
  type AttemptFacts,
  bindEpoch,
  type CaptureAttempt,
  newAttempt,
  outcomeMatchesEpoch,
  releaseAttempt,
  type StartStep,
  startReplyStep,
  type StopStep,
  stopReplyStep,
} from './attempt';
import { acknowledgeTerminal, retireInvalidDelivery, retireNativeTerminal } from './settlement';
import { isTruthOf, newSystemTruth, type SystemTruth, withTerminal } from './truth';
import {
  isNonBlankString,
  isPlainObject,
  makeLocalFailureTerminal,
  type TerminalOutcome,
  unwrapTerminalRecord,
  validateStartReply,
  validateStopReply,
  validateTerminalRecord,
  validateTruthMessage,
} from './validation';

export type { CaptureAttempt } from './attempt';

export type CaptureState = 'idle' | 'starting' | 'capturing' | 'stopping';

export interface SystemAudioState {
  permission: CapturePermissionStatus | null;
  permissionLoading: boolean;
  captureState: CaptureState;
  lastResult: TerminalOutcome | null;
  error: string | null;
  systemFirstPacketObserved: boolean;
  systemTruth: SystemTruth | null;
  restartRequired: boolean;
}

export interface SystemAudioDeps {
  now: () => number;
  randomId: () => string;
}

export const INVALID_STOP_WINDOW_MS = 3_000;
const INVALID_STOP_RETRY_MS = 50;

// The ids the proof is asked under when the stored value is not a record.
const UNTRUSTED_RECORD_ID = 'unreadable-cleanup-record';

export const RESTART_TO_RESOLVE = 'Restart Velmoranth to resolve system-audio cleanup.';
const NOT_PERSISTED = 'System-audio cleanup could not be persisted. Restart Velmoranth.';
const NOT_CLEARED = 'System-audio cleanup could not be cleared. Restart Velmoranth.';
const LOCK_UNAVAILABLE = 'Restart Velmoranth before retrying system audio.';
const RECONCILE_INVALID = 'System-audio cleanup reconciliation was invalid. Restart Velmoranth.';

const INITIAL_STATE: Omit<SystemAudioState, 'restartRequired'> = {
  permission: null,
  permissionLoading: true,
  captureState: 'idle',
  lastResult: null,
  error: null,
  systemFirstPacketObserved: false,
  systemTruth: null,
};

const errorText = (error: unknown) => String(error);

export class SystemAudioController {
  /** Synchronous mirror of the rendered state. */
  state: SystemAudioState;
  readonly load: CleanupRecordLoad;
  private readonly loadRead: CleanupRecordRead;
  private generation = 0;
  private current: CaptureAttempt | null = null;
  private readonly retained = new Map<string, CaptureAttempt>();
  /** A capture's native cleanup is unconfirmed (a cleanup record is held or could not be kept). */
  private cleanupBlocked: boolean;
  /** The native side refused a start for want of its process-lifetime lock: until restart. */
  private lockUnavailable = false;
  private storedRecord: CleanupRecord | null;
  private persistenceBlocked: boolean;
  private restarting = false;
  private resumed = false;
  private listener: ((state: SystemAudioState) => void) | null = null;
  private firstPermissionCheck: Promise<void> | null = null;

  // No side effects here: React may build a controller it then throws away.
  constructor(private readonly deps: SystemAudioDeps) {
    this.loadRead = readCleanupRecord();
    this.load = this.loadRead.load;
    this.cleanupBlocked = this.load.kind !== 'none';
    this.storedRecord = this.load.kind === 'record' ? this.load.record : null;
    this.persistenceBlocked = this.load.kind === 'blocked';
    this.state = { ...INITIAL_STATE, restartRequired: this.restartRequiredFlag };
  }

  private get restartRequiredFlag(): boolean {
    return this.cleanupBlocked || this.lockUnavailable;
  }

  subscribe(listener: ((state: SystemAudioState) => void) | null): void {
    this.listener = listener;
  }

  private update(patch: Partial<SystemAudioState>): void {
    this.state = { ...this.state, ...patch };
    this.listener?.(this.state);
  }

  private factsOf(attempt: CaptureAttempt): AttemptFacts {
    const { epoch, stopRequested, cleanupOnly, startSettled, terminalId, refusedByNative, fromStoredRecord } = attempt;
    const current = this.isCurrent(attempt);
    return { epoch, stopRequested, cleanupOnly, startSettled, terminalId, refusedByNative, fromStoredRecord, current };
  }

  private isCurrent(attempt: CaptureAttempt): boolean {
    return this.current === attempt && attempt.generation === this.generation;
  }

  private currentAttempt(): CaptureAttempt | null {
    return this.current && this.current.generation === this.generation ? this.current : null;
  }

  /** For tests and diagnostics: the attempts that may still answer. */
  retainedIds(): string[] {
    return [...this.retained.keys()];
  }

  // --- Permission ---------------------------------------------------------------

  /** The first check of an enabled hook is sent once, also when its mount effect runs twice. */
  checkPermission(first: boolean): Promise<void> {
    if (!first) return this.sendPermissionCheck(false);
    this.firstPermissionCheck ??= this.sendPermissionCheck(true).finally(() => {
      this.firstPermissionCheck = null;
    });
    return this.firstPermissionCheck;
  }

  private async sendPermissionCheck(first: boolean): Promise<void> {
    try {
      const permission = await invoke<CapturePermissionStatus>('check_permission');
      this.update(first ? { permission, permissionLoading: false } : { permission });
    } catch {
      if (first) this.update({ permissionLoading: false });
    }
  }

  async openSettings(): Promise<void> {
    try {
      await invoke('open_screen_recording_settings');
    } catch (error) {
      this.update({ error: errorText(error) });
    }
  }

  async restartApp(): Promise<void> {
    this.restarting = true;
    try {
      await invoke('restart_app');
    } catch (error) {
      this.restarting = false;
      this.update({ error: errorText(error) });
    }
  }

  // --- Start --------------------------------------------------------------------

  async startCapture(sessionId: string, levelChannel: Channel<AudioLevelMessage> | null): Promise<void> {
    const captureRequestId = this.deps.randomId();
    const platform = detectPlatform();

    if (this.restartRequiredFlag) {
      sendSystemAudioDiagnostic({ event: 'start_blocked_frontend', captureRequestId, reason: 'restart_required' });
      const outcome = makeLocalFailureTerminal(
        captureRequestId,
        platform,
        'restart required while native cleanup remains unresolved',
      );
      this.update({
        captureState: 'idle',
        lastResult: outcome,
        systemTruth: withTerminal(this.state.systemTruth, outcome, this.generation, null),
        error: RESTART_TO_RESOLVE,
        restartRequired: true,
      });
      return;
    }
    const open = this.currentAttempt();
    if (open && open.terminalId === null) {
      this.update({ error: 'System-audio start is already awaiting settlement.' });
      return;
    }

    const attempt = newAttempt(captureRequestId, sessionId, this.generation, platform);
    this.current = attempt;
    this.update({
      captureState: 'starting',
      lastResult: null,
      error: null,
      systemFirstPacketObserved: false,
      systemTruth: newSystemTruth(attempt, platform),
    });
    const truthChannel = new Channel<unknown>((message) => this.handleTruthMessage(message));
    attempt.truthChannel = truthChannel;
    attempt.levelChannel = levelChannel as Channel<unknown> | null;

    let raw: unknown;
    try {
      raw = await invoke('start_capture', {
        captureRequestId,
        sessionId,
        onLevel: levelChannel,
        onTruth: truthChannel,
      });
    } catch (error) {
      this.startFailed(attempt, errorText(error));
      return;
    }
    attempt.startSettled = true;
    const reply = validateStartReply(raw, captureRequestId, sessionId);
    sendSystemAudioDiagnostic({
      event: 'start_invoke_decode',
      captureRequestId,
      outcome: reply === null ? 'invalid' : reply.kind === 'legacyLive' ? 'recording' : reply.kind,
    });
    const namesThis = isPlainObject(raw) && raw.captureRequestId === captureRequestId;
    if (reply?.kind === 'rejected') {
      attempt.refusedByNative = true;
      releaseAttempt(attempt);
    }
    await this.applyStartStep(attempt, startReplyStep(this.factsOf(attempt), reply, namesThis));
  }

  private async applyStartStep(attempt: CaptureAttempt, step: StartStep): Promise<void> {
    switch (step.kind) {
      case 'ignore':
        return;
      case 'releaseLive':
        bindEpoch(attempt, step.epoch);
        attempt.cleanupOnly = true;
        attempt.stopRequested = true;
        void this.requestStop(attempt);
        return;
      case 'acceptTerminal':
        if (!this.isCurrent(attempt)) {
          this.acceptTerminal(attempt, step.result).catch(() => undefined);
          return;
        }
        try {
          await this.acceptTerminal(attempt, step.result);
        } catch (error) {
          this.startFailed(attempt, errorText(error));
        }
        return;
      case 'dropRefused':
        // Refused by the native side: it admitted nothing, so there is nothing to stop.
        this.retained.delete(attempt.captureRequestId);
        return;
      case 'cleanupNamed':
        attempt.stopRequested = true;
        attempt.cleanupOnly = true;
        if (step.settle) {
          this.settleLocal(attempt, 'invalid start response', 'invalid start response');
          this.resolveStopCompletion(attempt);
        }
        void this.requestStop(attempt);
        return;
      case 'lockUnavailable':
        this.enterLockUnavailable(attempt);
        return;
      case 'quarantine':
        this.enterRestartRequired(attempt, 'native quarantine is exhausted');
        return;
      case 'stoppedBeforeAdmission':
        this.settleLocal(attempt, 'stopped before native admission', null);
        this.resolveStopCompletion(attempt);
        return;
      case 'failedStart':
        this.settleLocal(attempt, 'invalid or rejected start', 'capture could not start');
        this.resolveStopCompletion(attempt);
        return;
      case 'live': {
        bindEpoch(attempt, step.epoch);
        const truth = this.state.systemTruth;
        if (isTruthOf(truth, attempt) && (truth.epoch === null || truth.epoch === step.epoch)) {
          this.update({ systemTruth: { ...truth, epoch: step.epoch, admission: step.admission } });
        }
        if (step.stop) {
          void this.requestStop(attempt);
          return;
        }
        if (step.admission !== 'waiting') this.update({ captureState: 'capturing' });
        return;
      }
    }
  }

  private startFailed(attempt: CaptureAttempt, text: string): void {
    attempt.startSettled = true;
    sendSystemAudioDiagnostic({ event: 'start_invoke_error', captureRequestId: attempt.captureRequestId });
    this.settleLocal(attempt, text, text);
    this.resolveStopCompletion(attempt);
  }

  // --- Truth channel ------------------------------------------------------------

  handleTruthMessage(message: unknown): void {
    const attempt = this.currentAttempt();
    if (!attempt) {
      if (isPlainObject(message) && message.kind === 'terminal' && isNonBlankString(message.captureRequestId)) {
        const retained = this.retained.get(message.captureRequestId);
        if (retained) {
          const outcome = validateTerminalRecord(message.result, retained.captureRequestId);
          this.acceptTerminal(retained, outcome).catch(() => undefined);
        }
      }
      return;
    }
    const truthMessage = validateTruthMessage(message, attempt.captureRequestId);
    if (!truthMessage) {
      if (!isPlainObject(message) || message.captureRequestId !== attempt.captureRequestId) return;
      attempt.cleanupOnly = true;
      attempt.stopRequested = true;
      this.settleLocal(attempt, 'invalid truth event', 'invalid truth event');
      void this.requestStop(attempt);
      return;
    }
    if (truthMessage.kind === 'terminal') {
      this.acceptTerminal(attempt, truthMessage.result).then(
        (accepted) => {
          if (accepted) return;
          attempt.cleanupOnly = true;
          attempt.stopRequested = true;
          this.settleLocal(
            attempt,
            'truth terminal did not match the retained epoch',
            'truth terminal could not be confirmed',
          );
          void this.requestStop(attempt);
        },
        () => undefined,
      );
      return;
    }
    if (!bindEpoch(attempt, truthMessage.epoch)) return;
    if (attempt.terminalId !== null) {
      if (attempt.cleanupOnly) void this.requestStop(attempt);
      return;
    }
    const truth = this.state.systemTruth;
    if (isTruthOf(truth, attempt) && (truth.epoch === null || truth.epoch === truthMessage.epoch) && !truth.terminal) {
      if (truthMessage.kind === 'firstPacket') {
        if (truth.loss === null) {
          const stopping = attempt.stopRequested || attempt.cleanupOnly;
          this.update({
            systemTruth: { ...truth, epoch: truthMessage.epoch, firstPacket: { silent: truthMessage.silent } },
            systemFirstPacketObserved: true,
            ...(truth.platform === 'windows' && !stopping ? { captureState: 'capturing' as const } : {}),
          });
        } else {
          this.update({ systemTruth: { ...truth, epoch: truthMessage.epoch } });
        }
      } else {
        this.update({ systemTruth: { ...truth, epoch: truthMessage.epoch, loss: { reason: truthMessage.reason } } });
      }
    }
    if (attempt.stopRequested || attempt.cleanupOnly) void this.requestStop(attempt);
  }

  // --- Stop ---------------------------------------------------------------------

  async stopCapture(): Promise<void> {
    const attempt = this.currentAttempt();
    if (!attempt) return;
    if (attempt.stopRequested) {
      if (attempt.stopCompletion) await attempt.stopCompletion.promise;
      return;
    }
    attempt.stopRequested = true;
    const done = this.awaitStopCompletion(attempt);
    if (attempt.terminalId === null) this.update({ captureState: 'stopping' });
    void this.requestStop(attempt);
    await done;
  }

  private awaitStopCompletion(attempt: CaptureAttempt): Promise<void> {
    if (!attempt.stopCompletion) {
      let resolve!: () => void;
      const promise = new Promise<void>((r) => {
        resolve = r;
      });
      attempt.stopCompletion = { promise, resolve };
    }
    return attempt.stopCompletion.promise;
  }

  private resolveStopCompletion(attempt: CaptureAttempt): void {
    attempt.stopCompletion?.resolve();
    attempt.stopCompletion = null;
  }

  async requestStop(attempt: CaptureAttempt): Promise<void> {
    if (attempt.stopInFlight) return;
    attempt.stopInFlight = true;
    try {
      const epoch = attempt.epoch;
      let raw: unknown;
      try {
        raw = await invoke('stop_capture', { args: { captureRequestId: attempt.captureRequestId, epoch } });
      } catch (error) {
        this.stopFailed(attempt, errorText(error));
        return;
      }
      const step = stopReplyStep(this.factsOf(attempt), epoch, validateStopReply(raw, attempt.captureRequestId, epoch));
      await this.applyStopStep(attempt, step);
    } finally {
      attempt.stopInFlight = false;
      if (attempt.stopAgainWithEpoch) {
        attempt.stopAgainWithEpoch = false;
        void this.requestStop(attempt);
      }
    }
  }

  private async applyStopStep(attempt: CaptureAttempt, step: StopStep): Promise<void> {
    switch (step.kind) {
      case 'invalid':
        if (attempt.cleanupOnly) this.markInvalidStop(attempt, 'invalid stop response');
        else {
          this.settleLocal(attempt, 'invalid stop response', 'invalid stop response');
          this.resolveStopCompletion(attempt);
        }
        return;
      case 'awaitStartReply':
        return;
      case 'stopAgain':
        attempt.stopAgainWithEpoch = true;
        return;
      case 'acceptTerminal': {
        let accepted: boolean;
        try {
          accepted = await this.acceptTerminal(attempt, step.result);
        } catch (error) {
          this.stopFailed(attempt, errorText(error));
          return;
        }
        if (!accepted) this.markInvalidStop(attempt, 'stop terminal did not match the retained epoch');
        return;
      }
      case 'alreadyRetired':
        this.settleLocal(attempt, 'stop was already retired', 'stop could not be confirmed');
        releaseAttempt(attempt);
        if (attempt.cleanupOnly) this.finishCleanup(attempt);
        this.resolveStopCompletion(attempt);
        return;
      case 'restartRequired':
        this.enterRestartRequired(attempt, 'native requested restart-required cleanup');
        return;
      case 'nothingToClean':
        // This page's attempt settled its start without ever binding an epoch, and the
        // native side knows no capture of it: nothing is left to clean.
        this.finishCleanup(attempt);
        this.resolveStopCompletion(attempt);
        return;
      case 'noMatch':
        if (attempt.cleanupOnly) this.markInvalidStop(attempt, 'stop became stale: noMatch');
        else {
          this.settleLocal(attempt, 'stop became stale: noMatch', 'stop could not be confirmed');
          this.resolveStopCompletion(attempt);
        }
        return;
    }
  }

  private stopFailed(attempt: CaptureAttempt, text: string): void {
    if (attempt.cleanupOnly) this.markInvalidStop(attempt, text);
    else {
      this.settleLocal(attempt, text, text);
      this.resolveStopCompletion(attempt);
    }
  }

  private markInvalidStop(attempt: CaptureAttempt, detail: string): void {
    attempt.cleanupOnly = true;
    attempt.stopRequested = true;
    this.settleLocal(attempt, detail, detail);
    const now = this.deps.now();
    attempt.invalidStopFirstSeen ??= now;
    attempt.invalidStopDeadline ??= now + INVALID_STOP_WINDOW_MS;
    if (now >= attempt.invalidStopDeadline) {
      this.enterRestartRequired(attempt, detail);
      return;
    }
    this.cancelRetry(attempt);
    attempt.invalidStopTimer = setTimeout(
      () => {
        attempt.invalidStopTimer = null;
        void this.requestStop(attempt);
      },
      Math.min(INVALID_STOP_RETRY_MS, attempt.invalidStopDeadline - now),
    );
  }

  private cancelRetry(attempt: CaptureAttempt): void {
    if (attempt.invalidStopTimer !== null) clearTimeout(attempt.invalidStopTimer);
    attempt.invalidStopTimer = null;
  }

  // --- Reset and retirement -----------------------------------------------------

  reset(): void {
    this.generation += 1;
    const previous = this.current;
    this.current = null;
    // Only an attempt that still has native work stays: it answers its cleanup stop.
    if (previous && !previous.refusedByNative && !previous.terminalRetired) {
      this.retained.set(previous.captureRequestId, previous);
      previous.cleanupOnly = true;
      previous.stopRequested = true;
      void this.requestStop(previous);
    } else if (previous) {
      releaseAttempt(previous);
    }
    this.update({
      captureState: 'idle',
      lastResult: null,
      error: null,
      systemFirstPacketObserved: false,
      systemTruth: null,
    });
  }

  async retireSessionTerminal(): Promise<void> {
    const attempt = this.currentAttempt();
    if (attempt?.nativeTerminal) await retireNativeTerminal(attempt);
  }

  // --- Settlement -----------------------------------------------------------------

  private settleLocal(attempt: CaptureAttempt, detail: string, error: string | null): void {
    this.settleAttempt(attempt, makeLocalFailureTerminal(attempt.captureRequestId, attempt.platform, detail), error);
  }

  settleAttempt(attempt: CaptureAttempt, outcome: TerminalOutcome, error: string | null = null): void {
    if (!this.isCurrent(attempt) || attempt.terminalId !== null || !outcomeMatchesEpoch(attempt, outcome)) return;
    attempt.terminalId = unwrapTerminalRecord(outcome).terminalId;
    attempt.startSettled = true;
    this.update({
      captureState: 'idle',
      lastResult: outcome,
      error,
      systemFirstPacketObserved: false,
      systemTruth: withTerminal(this.state.systemTruth, outcome, attempt.generation, attempt.epoch),
    });
  }

  async acceptTerminal(attempt: CaptureAttempt, outcome: TerminalOutcome, error: string | null = null): Promise<boolean> {
    if (!outcomeMatchesEpoch(attempt, outcome)) return false;
    const wasCurrent = this.isCurrent(attempt);
    if (outcome.kind === 'validated') {
      const record = outcome.result.result;
      if (attempt.nativeTerminalId === record.terminalId) {
        // The same terminal again. Nothing is sent again, unless a cleanup stop brought
        // back one whose retirement failed earlier: retire it now, or it stays for good.
        if (attempt.cleanupOnly && !attempt.terminalRetired) {
          await retireNativeTerminal(attempt);
          this.finishCleanup(attempt);
        }
        this.resolveStopCompletion(attempt);
        return true;
      }
      if (attempt.nativeTerminalId !== null) return false;
      if (wasCurrent && attempt.terminalId === null) this.settleAttempt(attempt, outcome, error);
      await acknowledgeTerminal(attempt, record);
      if (attempt.cleanupOnly || !wasCurrent) {
        await retireNativeTerminal(attempt);
        if (attempt.cleanupOnly) this.finishCleanup(attempt);
        else this.retained.delete(attempt.captureRequestId);
      }
    } else {
      if (attempt.invalidTerminalRetired) {
        this.resolveStopCompletion(attempt);
        return true;
      }
      if (wasCurrent && attempt.terminalId === null) this.settleAttempt(attempt, outcome, error);
      await retireInvalidDelivery(attempt);
      if (attempt.cleanupOnly) this.finishCleanup(attempt);
      else if (!wasCurrent) this.retained.delete(attempt.captureRequestId);
    }
    this.resolveStopCompletion(attempt);
    return true;
  }

  // --- Restart-required cleanup ---------------------------------------------------

  enterRestartRequired(attempt: CaptureAttempt, detail: string): void {
    this.cancelRetry(attempt);
    const record = cleanupRecordFor(attempt, detail, this.deps.now());
    attempt.cleanupOnly = true;
    this.cleanupBlocked = true;
    this.storedRecord = record;
    this.persistenceBlocked = !storeCleanupRecord(record);
    const wasCurrent = this.isCurrent(attempt);
    if (wasCurrent) {
      this.generation += 1;
      this.current = null;
      this.retained.set(attempt.captureRequestId, attempt);
    }
    this.update({
      restartRequired: true,
      error: this.persistenceBlocked ? NOT_PERSISTED : RESTART_TO_RESOLVE,
      ...this.outcomePatch(attempt, wasCurrent, detail),
    });
    this.resolveStopCompletion(attempt);
  }

  enterLockUnavailable(attempt: CaptureAttempt): void {
    this.cancelRetry(attempt);
    this.lockUnavailable = true;
    const wasCurrent = this.isCurrent(attempt);
    if (wasCurrent) {
      this.generation += 1;
      this.current = null;
    }
    this.update({
      restartRequired: true,
      error: LOCK_UNAVAILABLE,
      ...this.outcomePatch(attempt, wasCurrent, 'native process lifetime lock is unavailable'),
    });
    this.resolveStopCompletion(attempt);
  }

  /** The attempt's outcome enters the hook state only while it is the session's attempt:
   *  after a reset, a released attempt leaves `lastResult` and the truth alone. */
  private outcomePatch(attempt: CaptureAttempt, wasCurrent: boolean, detail: string): Partial<SystemAudioState> {
    if (!wasCurrent) return this.currentAttempt() ? {} : { captureState: 'idle' };
    const outcome =
      this.state.lastResult ?? makeLocalFailureTerminal(attempt.captureRequestId, attempt.platform, detail);
    return {
      captureState: 'idle',
      lastResult: outcome,
      systemTruth: withTerminal(this.state.systemTruth, outcome, attempt.generation, attempt.epoch),
    };
  }

  finishCleanup(attempt: CaptureAttempt): boolean {
    this.cancelRetry(attempt);
    const record = this.storedRecord;
    if (record) {
      if (!recordNamesAttempt(record, attempt) || this.restarting) return false;
      const cleared = clearCleanupRecord();
      sendSystemAudioDiagnostic({
        event: 'cleanup_record_clear_result',
        captureRequestId: record.captureRequestId,
        outcome: cleared ? 'cleared' : 'failed',
      });
      if (!cleared) {
        this.persistenceBlocked = true;
        this.cleanupBlocked = true;
        this.update({ restartRequired: true, captureState: 'idle', error: NOT_CLEARED });
        return false;
      }
    }
    this.storedRecord = null;
    this.persistenceBlocked = false;
    this.cleanupBlocked = false;
    attempt.cleanupOnly = false;
    this.retained.delete(attempt.captureRequestId);
    releaseAttempt(attempt);
    this.update({
      restartRequired: this.restartRequiredFlag,
      error: this.state.error === RESTART_TO_RESOLVE ? null : this.state.error,
    });
    return true;
  }

  /** Once after mount: reconcile a record left by an earlier process. */
  resumeStoredCleanup(): void {
    if (this.resumed) return;
    this.resumed = true;
    adoptCleanupRecord(this.loadRead);
    if (this.load.kind === 'blocked') {
      if (this.load.detail === RECORD_MALFORMED || this.load.detail === RECORD_UNREADABLE) {
        void this.clearUntrustedRecord();
      }
      return;
    }
    if (this.load.kind !== 'record') return;
    const record = this.load.record;
    const attempt = newAttempt(record.captureRequestId, record.sessionId, this.generation, detectPlatform());
    attempt.epoch = record.nativeEpoch;
    attempt.stopRequested = true;
    attempt.cleanupOnly = true;
    attempt.startSettled = true;
    attempt.invalidStopDeadline = record.invalidStopDeadline;
    attempt.fromStoredRecord = true;
    this.current = attempt;
    void this.reconcileSuccessor(attempt);
  }

  async reconcileSuccessor(attempt: CaptureAttempt): Promise<void> {
    const answer = await reconcileWithNative(attempt.captureRequestId, attempt.sessionId, attempt.epoch);
    switch (answer.kind) {
      case 'retired':
        if (this.finishCleanup(attempt) && this.current === attempt) this.current = null;
        return;
      case 'failed':
        this.update({
          restartRequired: true,
          captureState: 'idle',
          error: `System-audio cleanup reconciliation failed: ${answer.detail}`,
        });
        return;
      default:
        this.update({
          restartRequired: true,
          captureState: 'idle',
          error: answer.kind === 'ambiguous' ? answer.detail : RECONCILE_INVALID,
        });
    }
  }

  /** A stored value that is not a valid record: nothing in it is trusted. Once the earlier
   *  instance has provably ended, remove the value; any leftover files stay. */
  private async clearUntrustedRecord(): Promise<void> {
    const answer = await reconcileWithNative(UNTRUSTED_RECORD_ID, UNTRUSTED_RECORD_ID, null);
    if (answer.kind !== 'retired') return;
    const cleared = removeStoredRecord();
    sendSystemAudioDiagnostic({
      event: 'cleanup_record_clear_result',
      captureRequestId: UNTRUSTED_RECORD_ID,
      outcome: cleared ? 'cleared' : 'failed',
    });
    if (!cleared) {
      this.update({ error: NOT_CLEARED });
      return;
    }
    this.persistenceBlocked = false;
    this.cleanupBlocked = false;
    this.update({ restartRequired: this.restartRequiredFlag });
  }
}
