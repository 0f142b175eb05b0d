// One loopback capture attempt: what the page knows of it, and the pure step that
// decides what a start or stop reply means for it. The controller carries the steps
// out; nothing here sends a command or touches the rendered state.

import type { Channel, TerminalRecord } from '../native';
import type { Platform } from '../platform';
import type { TerminalOutcome, ValidStartReply, ValidStopReply } from './validation';

export interface CaptureAttempt {
  captureRequestId: string;
  sessionId: string;
  generation: number;
  platform: Platform;
  epoch: number | null;
  stopRequested: boolean;
  cleanupOnly: boolean;
  startSettled: boolean;
  terminalId: string | null;
  nativeTerminalId: string | null;
  nativeTerminal: TerminalRecord | null;
  /** `ack_terminal` succeeded for `nativeTerminal`. */
  terminalAcknowledged: boolean;
  terminalRetired: boolean;
  invalidTerminalRetired: boolean;
  /** The native side answered the start with a well-formed refusal: nothing was admitted. */
  refusedByNative: boolean;
  /** Resumed from a cleanup record of an earlier page, not started by this one. */
  fromStoredRecord: boolean;
  stopCompletion: { promise: Promise<void>; resolve: () => void } | null;
  stopInFlight: boolean;
  /** The stop in flight was sent before the epoch was known; the epoch bound since. */
  stopAgainWithEpoch: boolean;
  /** The attempt's truth channel, open while the native side may still send on it. */
  truthChannel: Channel<unknown> | null;
  /** The level channel its start carried; closed with the truth channel. */
  levelChannel: Channel<unknown> | null;
  invalidStopFirstSeen: number | null;
  invalidStopDeadline: number | null;
  invalidStopTimer: ReturnType<typeof setTimeout> | null;
}

export function newAttempt(
  captureRequestId: string,
  sessionId: string,
  generation: number,
  platform: Platform,
): CaptureAttempt {
  return {
    captureRequestId,
    sessionId,
    generation,
    platform,
    epoch: null,
    stopRequested: false,
    cleanupOnly: false,
    startSettled: false,
    terminalId: null,
    nativeTerminalId: null,
    nativeTerminal: null,
    terminalAcknowledged: false,
    terminalRetired: false,
    invalidTerminalRetired: false,
    refusedByNative: false,
    fromStoredRecord: false,
    stopCompletion: null,
    stopInFlight: false,
    stopAgainWithEpoch: false,
    truthChannel: null,
    levelChannel: null,
    invalidStopFirstSeen: null,
    invalidStopDeadline: null,
    invalidStopTimer: null,
  };
}

/** Binds the first epoch the native side names; later ones must match it. */
export function bindEpoch(attempt: CaptureAttempt, epoch: number): boolean {
  if (attempt.epoch === null) {
    attempt.epoch = epoch;
    return true;
  }
  return attempt.epoch === epoch;
}

/** A validated terminal must carry the attempt's epoch (binding it when none is known). */
export function outcomeMatchesEpoch(attempt: CaptureAttempt, outcome: TerminalOutcome): boolean {
  if (outcome.kind !== 'validated') return true;
  const epoch = outcome.result.result.epoch;
  return epoch !== null && bindEpoch(attempt, epoch);
}

/** The attempt has no native work left: nothing more may arrive for it. */
export function releaseAttempt(attempt: CaptureAttempt): void {
  attempt.truthChannel?.close();
  attempt.truthChannel = null;
  attempt.levelChannel?.close();
  attempt.levelChannel = null;
}

/** What a step looks at: the attempt's facts, and whether it is still the session's. */
export type AttemptFacts = Pick<
  CaptureAttempt,
  'epoch' | 'stopRequested' | 'cleanupOnly' | 'startSettled' | 'terminalId' | 'refusedByNative' | 'fromStoredRecord'
> & { current: boolean };

export type StartStep =
  /** Nothing to do: the reply is of no use to this attempt. */
  | { kind: 'ignore' }
  /** A late live reply: bind its epoch and stop the capture as cleanup only. */
  | { kind: 'releaseLive'; epoch: number }
  /** Accept the terminal the start answered with. */
  | { kind: 'acceptTerminal'; result: TerminalOutcome }
  /** Refused after the attempt stopped being current: nothing was admitted. */
  | { kind: 'dropRefused' }
  /** An unusable reply that names the attempt: stop it as cleanup only. */
  | { kind: 'cleanupNamed'; settle: boolean }
  | { kind: 'lockUnavailable' }
  | { kind: 'quarantine' }
  | { kind: 'stoppedBeforeAdmission' }
  | { kind: 'failedStart' }
  /** A live reply of the current attempt; `stop` when a stop is owed with its epoch. */
  | { kind: 'live'; epoch: number; admission: 'waiting' | 'recording' | 'legacyLive'; stop: boolean };

/** What a checked start reply (null: unusable) means for the attempt. */
export function startReplyStep(facts: AttemptFacts, reply: ValidStartReply | null, namesThis: boolean): StartStep {
  const live = reply !== null && (reply.kind === 'waiting' || reply.kind === 'recording' || reply.kind === 'legacyLive');
  const epochFits = (epoch: number) => facts.epoch === null || facts.epoch === epoch;
  if (!facts.current) {
    if (live) return epochFits(reply.epoch) ? { kind: 'releaseLive', epoch: reply.epoch } : { kind: 'ignore' };
    if (reply?.kind === 'terminal') return { kind: 'acceptTerminal', result: reply.result };
    if (reply?.kind === 'rejected') return { kind: 'dropRefused' };
    return namesThis ? { kind: 'cleanupNamed', settle: false } : { kind: 'ignore' };
  }
  if (facts.terminalId !== null && !facts.cleanupOnly) return { kind: 'ignore' };
  if (reply?.kind === 'terminal') return { kind: 'acceptTerminal', result: reply.result };
  if (live) {
    if (!epochFits(reply.epoch)) return { kind: 'ignore' };
    return { kind: 'live', epoch: reply.epoch, admission: reply.kind, stop: facts.stopRequested || facts.cleanupOnly };
  }
  if (reply?.kind === 'rejected' && reply.restartRequired) {
    return reply.reason === 'processLockUnavailable' ? { kind: 'lockUnavailable' } : { kind: 'quarantine' };
  }
  if (reply === null && namesThis) return { kind: 'cleanupNamed', settle: true };
  if (facts.stopRequested && reply?.kind === 'rejected') return { kind: 'stoppedBeforeAdmission' };
  return { kind: 'failedStart' };
}

export type StopStep =
  /** An unusable reply. */
  | { kind: 'invalid' }
  /** The start reply is still due: it stops again with its epoch, or settles. */
  | { kind: 'awaitStartReply' }
  /** Sent before the epoch, which has bound since: send the stop again with it. */
  | { kind: 'stopAgain' }
  | { kind: 'acceptTerminal'; result: TerminalOutcome }
  | { kind: 'alreadyRetired' }
  | { kind: 'restartRequired' }
  /** The native side knows no capture of an attempt that never bound an epoch. */
  | { kind: 'nothingToClean' }
  | { kind: 'noMatch' };

/** What a checked stop reply (null: unusable) to a stop sent with `sentEpoch` means. */
export function stopReplyStep(facts: AttemptFacts, sentEpoch: number | null, reply: ValidStopReply | null): StopStep {
  if (reply === null) return { kind: 'invalid' };
  if (reply.kind === 'terminal') return { kind: 'acceptTerminal', result: reply.result };
  if (reply.reason === 'noMatch' && sentEpoch === null) {
    if (facts.epoch === null && !facts.startSettled) return { kind: 'awaitStartReply' };
    if (facts.epoch !== null && !facts.refusedByNative) return { kind: 'stopAgain' };
  }
  switch (reply.reason) {
    case 'retired':
      return { kind: 'alreadyRetired' };
    case 'restartRequired':
      return { kind: 'restartRequired' };
    case 'noMatch':
      if (facts.cleanupOnly && facts.epoch === null && !facts.fromStoredRecord) return { kind: 'nothingToClean' };
      return { kind: 'noMatch' };
  }
}
