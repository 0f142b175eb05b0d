// Checks of everything the native side sends about a system-audio capture. Every
// function is pure and total: it never throws and never changes its input.

import type {
  Disposition,
  LossReason,
  SignalSummary,
  StaleReason,
  StartRejectReason,
  TerminalRecord,
} from '../native';
import { detectPlatform, type Platform } from '../platform';
import {
  durationsAgree,
  MAX_ARTIFACT_BYTES,
  MAX_EPOCH,
  MAX_PROBE_FRAMES,
  MAX_RECORDING_SECONDS,
} from '../recording/contract';

// --- Primitive predicates -----------------------------------------------------

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isNonBlankString(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

export function isBoundedCount(value: unknown, max: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 && value <= max;
}

export function isPositiveCount(value: unknown, max: number): value is number {
  return isBoundedCount(value, max) && value > 0;
}

export function isDurationSecs(value: unknown, positive = false): value is number {
  return (
    typeof value === 'number' &&
    Number.isFinite(value) &&
    value <= MAX_RECORDING_SECONDS &&
    value >= (positive ? Number.MIN_VALUE : 0)
  );
}

export function isEpoch(value: unknown): value is number {
  return isPositiveCount(value, MAX_EPOCH);
}

// --- Outcomes -------------------------------------------------------------------

export type ValidatedTerminal = { kind: Disposition; result: TerminalRecord };

export type TerminalOutcome =
  | { kind: 'validated'; result: ValidatedTerminal }
  | { kind: 'localFailedUnverified'; result: TerminalRecord };

export function unwrapTerminalRecord(outcome: TerminalOutcome): TerminalRecord {
  return outcome.kind === 'validated' ? outcome.result.result : outcome.result;
}

export const MALFORMED_TERMINAL = 'malformed native terminal';
export const INVALID_TERMINAL = 'invalid native terminal';
export const TERMINAL_FAILED_PREDICATE = 'native terminal failed its disposition predicate';

/** The front end's own terminal for a request that ended without a trusted record. */
export function makeLocalFailureTerminal(
  captureRequestId: string,
  platform: Platform,
  detail: string,
): TerminalOutcome {
  return {
    kind: 'localFailedUnverified',
    result: {
      schemaVersion: 1,
      captureRequestId,
      terminalId: `local-fu:v1:${captureRequestId}`,
      epoch: null,
      platform,
      disposition: 'failedUnverified',
      compatibility: 'none',
      firstPacketObserved: platform === 'windows' ? false : null,
      lossReason: 'unknown',
      encoder: { finalized: false, error: detail },
      probe: { kind: 'missing', detail: 'no verified native terminal' },
      path: null,
      durationSecs: 0,
      bytesWritten: 0,
      detail,
    },
  };
}

export function normalizeSignalSummary(value: unknown): SignalSummary | null {
  if (!isPlainObject(value)) return null;
  const { samples, nonzeroSamples, peak } = value;
  if (!isBoundedCount(samples, MAX_EPOCH)) return null;
  if (!isBoundedCount(nonzeroSamples, samples)) return null;
  if (typeof peak !== 'number' || !Number.isFinite(peak) || peak < 0) return null;
  if (nonzeroSamples === 0 && peak !== 0) return null;
  return { samples, nonzeroSamples, peak };
}

// --- Terminal record ----------------------------------------------------------

const DISPOSITIONS: readonly string[] = [
  'clean',
  'degraded',
  'stoppedBeforeStart',
  'failedUnverified',
  'legacyUnverified',
];
export const LOSS_REASONS: readonly LossReason[] = [
  'initFailed',
  'firstPacketTimeout',
  'stopBeforeStart',
  'dataDiscontinuity',
  'workerExited',
  'workerPanic',
  'endpointChanged',
  'encoderConsumerClosed',
  'shutdownTimeout',
  'encoderFinalizeFailed',
  'probeFailed',
  'unknown',
];
const FAILED_PROBE_KINDS: readonly string[] = ['missing', 'empty', 'malformed', 'parserError'];

const isNullOrNonBlank = (value: unknown) => value === null || isNonBlankString(value);

function hasWellFormedFields(raw: Record<string, unknown>, expectedId: string): boolean {
  const encoder = raw.encoder;
  return (
    raw.schemaVersion === 1 &&
    raw.captureRequestId === expectedId &&
    isNonBlankString(raw.terminalId) &&
    (raw.platform === 'windows' || raw.platform === 'macos') &&
    DISPOSITIONS.includes(raw.disposition as string) &&
    (raw.compatibility === 'none' || raw.compatibility === 'macosLegacyF1') &&
    isEpoch(raw.epoch) &&
    (raw.lossReason === null || LOSS_REASONS.includes(raw.lossReason as LossReason)) &&
    (raw.firstPacketObserved === true || raw.firstPacketObserved === false || raw.firstPacketObserved === null) &&
    isPlainObject(encoder) &&
    typeof encoder.finalized === 'boolean' &&
    isNullOrNonBlank(encoder.error) &&
    isNullOrNonBlank(raw.path) &&
    isDurationSecs(raw.durationSecs) &&
    isBoundedCount(raw.bytesWritten, MAX_ARTIFACT_BYTES) &&
    isNullOrNonBlank(raw.detail)
  );
}

interface Facts {
  keptArtifact: boolean;
  noArtifact: boolean;
  failedProbe: boolean;
  probeMissing: boolean;
  probeMissingOrEmpty: boolean;
  encoderFinalized: boolean;
  encoderFailed: boolean;
}

function factsOf(raw: TerminalRecord): Facts {
  const probe = raw.probe as unknown;
  const validProbe =
    isPlainObject(probe) &&
    probe.kind === 'valid' &&
    probe.container === 'webm' &&
    probe.codec === 'opus' &&
    isPositiveCount(probe.frames, MAX_PROBE_FRAMES) &&
    isPositiveCount(probe.bytes, MAX_ARTIFACT_BYTES) &&
    probe.bytes === raw.bytesWritten &&
    isDurationSecs(probe.durationSecs, true) &&
    durationsAgree(probe.durationSecs, raw.durationSecs as number);
  const failedProbe =
    isPlainObject(probe) && FAILED_PROBE_KINDS.includes(probe.kind as string) && isNonBlankString(probe.detail);
  const encoderFinalized = raw.encoder.finalized === true && raw.encoder.error === null;
  const encoderFailed = raw.encoder.finalized === false && isNonBlankString(raw.encoder.error);
  return {
    keptArtifact:
      isNonBlankString(raw.path) &&
      isDurationSecs(raw.durationSecs, true) &&
      isPositiveCount(raw.bytesWritten, MAX_ARTIFACT_BYTES) &&
      encoderFinalized &&
      validProbe,
    noArtifact: raw.path === null && raw.durationSecs === 0 && raw.bytesWritten === 0,
    failedProbe,
    probeMissing: failedProbe && (probe as { kind: string }).kind === 'missing',
    probeMissingOrEmpty: failedProbe && ['missing', 'empty'].includes((probe as { kind: string }).kind),
    encoderFinalized,
    encoderFailed,
  };
}

type Shape = 'winNoneTrue' | 'winNoneFalse' | 'macLegacyNull' | 'macNoneNull';

function shapeIs(raw: TerminalRecord, shape: Shape): boolean {
  switch (shape) {
    case 'winNoneTrue':
      return raw.platform === 'windows' && raw.compatibility === 'none' && raw.firstPacketObserved === true;
    case 'winNoneFalse':
      return raw.platform === 'windows' && raw.compatibility === 'none' && raw.firstPacketObserved === false;
    case 'macLegacyNull':
      return raw.platform === 'macos' && raw.compatibility === 'macosLegacyF1' && raw.firstPacketObserved === null;
    case 'macNoneNull':
      return raw.platform === 'macos' && raw.compatibility === 'none' && raw.firstPacketObserved === null;
  }
}

const DEGRADED_LOSSES: readonly (LossReason | null)[] = [
  'dataDiscontinuity',
  'workerExited',
  'workerPanic',
  'encoderConsumerClosed',
  'endpointChanged',
];

function fitsDisposition(raw: TerminalRecord): boolean {
  const f = factsOf(raw);
  const loss = raw.lossReason;
  const shape = (...shapes: Shape[]) => shapes.some((s) => shapeIs(raw, s));
  switch (raw.disposition) {
    case 'clean':
      return shape('winNoneTrue') && loss === null && f.keptArtifact;
    case 'legacyUnverified':
      return shape('macLegacyNull') && loss === null && f.keptArtifact;
    case 'degraded':
      return shape('winNoneTrue') && DEGRADED_LOSSES.includes(loss) && f.keptArtifact;
    case 'stoppedBeforeStart':
      return (
        shape('winNoneFalse', 'macLegacyNull') &&
        loss === 'stopBeforeStart' &&
        f.encoderFinalized &&
        f.noArtifact &&
        f.probeMissingOrEmpty
      );
    case 'failedUnverified': {
      const startFailed =
        shape('winNoneFalse', 'macNoneNull') &&
        (loss === 'initFailed' || loss === 'firstPacketTimeout') &&
        f.encoderFailed &&
        f.noArtifact &&
        f.probeMissing;
      const shutdownFailed =
        (shape('winNoneTrue', 'winNoneFalse', 'macNoneNull') &&
          (loss === 'shutdownTimeout' || loss === 'encoderFinalizeFailed') &&
          f.encoderFailed &&
          f.noArtifact &&
          f.failedProbe);
      const probeFailed =
        shape('winNoneTrue', 'macNoneNull') &&
        loss === 'probeFailed' &&
        f.encoderFinalized &&
        f.noArtifact &&
        f.failedProbe;
      const endpointBeforeAudio =
        shape('winNoneFalse') && loss === 'endpointChanged' && f.encoderFailed && f.noArtifact && f.probeMissing;
      const macUnknown =
        shape('macNoneNull') && loss === 'unknown' && f.encoderFailed && f.noArtifact && f.failedProbe;
      return startFailed || shutdownFailed || probeFailed || endpointBeforeAudio || macUnknown;
    }
  }
}

/** Checks a terminal record against the request it answers. */
export function validateTerminalRecord(
  raw: unknown,
  expectedCaptureRequestId: string,
  platform: Platform = detectPlatform(),
): TerminalOutcome {
  if (!isPlainObject(raw)) return makeLocalFailureTerminal(expectedCaptureRequestId, platform, MALFORMED_TERMINAL);
  if (!hasWellFormedFields(raw, expectedCaptureRequestId)) {
    return makeLocalFailureTerminal(expectedCaptureRequestId, platform, INVALID_TERMINAL);
  }
  const record = raw as unknown as TerminalRecord;
  if (!fitsDisposition(record)) {
    return makeLocalFailureTerminal(expectedCaptureRequestId, platform, TERMINAL_FAILED_PREDICATE);
  }
  const checked =
    'retainedSignal' in raw ? { ...record, retainedSignal: normalizeSignalSummary(raw.retainedSignal) } : record;
  return { kind: 'validated', result: { kind: record.disposition, result: checked } };
}

// --- Replies and messages -----------------------------------------------------

export type LiveStartKind = 'waiting' | 'recording' | 'legacyLive';

export type ValidStartReply =
  | { kind: 'terminal'; result: TerminalOutcome }
  | { kind: 'rejected'; reason: StartRejectReason; restartRequired: boolean }
  | { kind: LiveStartKind; epoch: number };

const REJECT_REASONS: readonly string[] = ['busy', 'invalidState', 'quarantineExhausted', 'processLockUnavailable'];

export function validateStartReply(
  raw: unknown,
  expectedCaptureRequestId: string,
  expectedSessionId: string,
): ValidStartReply | null {
  if (!isPlainObject(raw) || raw.captureRequestId !== expectedCaptureRequestId) return null;
  if (raw.kind === 'terminal') {
    return { kind: 'terminal', result: validateTerminalRecord(raw.result, expectedCaptureRequestId) };
  }
  if (raw.kind === 'rejected') {
    if (REJECT_REASONS.includes(raw.reason as string) && typeof raw.restartRequired === 'boolean') {
      return { kind: 'rejected', reason: raw.reason as StartRejectReason, restartRequired: raw.restartRequired };
    }
    return null;
  }
  if (!isEpoch(raw.epoch) || raw.sessionId !== expectedSessionId) return null;
  const windows = raw.platform === 'windows' && raw.compatibility === 'none';
  if ((raw.kind === 'waiting' || raw.kind === 'recording') && windows) return { kind: raw.kind, epoch: raw.epoch };
  if (raw.kind === 'legacyLive' && raw.platform === 'macos' && raw.compatibility === 'macosLegacyF1') {
    return { kind: 'legacyLive', epoch: raw.epoch };
  }
  return null;
}

export type ValidTruthMessage =
  | { kind: 'terminal'; result: TerminalOutcome }
  | { kind: 'firstPacket'; epoch: number; silent: boolean }
  | { kind: 'lost'; epoch: number; reason: LossReason };

const WINDOWS_LOSSES: readonly string[] = [
  'initFailed',
  'dataDiscontinuity',
  'workerExited',
  'workerPanic',
  'endpointChanged',
  'encoderConsumerClosed',
  'firstPacketTimeout',
  'shutdownTimeout',
];

export function validateTruthMessage(raw: unknown, expectedCaptureRequestId: string): ValidTruthMessage | null {
  if (!isPlainObject(raw) || raw.captureRequestId !== expectedCaptureRequestId) return null;
  if (raw.kind === 'terminal') {
    return { kind: 'terminal', result: validateTerminalRecord(raw.result, expectedCaptureRequestId) };
  }
  if (!isEpoch(raw.epoch)) return null;
  if (raw.kind === 'firstPacket' && (raw.platform === 'windows' || raw.platform === 'macos') && typeof raw.silent === 'boolean') {
    return { kind: 'firstPacket', epoch: raw.epoch, silent: raw.silent };
  }
  if (
    raw.kind === 'lost' &&
    ((raw.platform === 'windows' && WINDOWS_LOSSES.includes(raw.reason as string)) ||
      (raw.platform === 'macos' && raw.reason === 'unknown'))
  ) {
    return { kind: 'lost', epoch: raw.epoch, reason: raw.reason as LossReason };
  }
  return null;
}

export type ValidStopReply =
  | { kind: 'terminal'; result: TerminalOutcome }
  | { kind: 'stale'; epoch: number | null; reason: StaleReason };

const STALE_REASONS: readonly string[] = ['retired', 'restartRequired', 'noMatch'];

export function validateStopReply(
  raw: unknown,
  expectedCaptureRequestId: string,
  expectedEpoch: number | null = null,
): ValidStopReply | null {
  if (!isPlainObject(raw) || raw.captureRequestId !== expectedCaptureRequestId) return null;
  if (raw.kind === 'terminal') {
    const outcome = validateTerminalRecord(raw.result, expectedCaptureRequestId);
    if (expectedEpoch !== null && outcome.kind === 'validated' && outcome.result.result.epoch !== expectedEpoch) {
      return null;
    }
    return { kind: 'terminal', result: outcome };
  }
  if (
    raw.kind === 'stale' &&
    STALE_REASONS.includes(raw.reason as string) &&
    (raw.epoch === null || isEpoch(raw.epoch)) &&
    (expectedEpoch === null || raw.epoch === expectedEpoch)
  ) {
    return { kind: 'stale', epoch: raw.epoch as number | null, reason: raw.reason as StaleReason };
  }
  return null;
}

export type ValidSuccessorReply = { kind: 'retired' } | { kind: 'ambiguous'; detail: string };

export function validateSuccessorReply(
  raw: unknown,
  captureRequestId: string,
  sessionId: string,
  nativeEpoch: number | null,
): ValidSuccessorReply | null {
  if (
    !isPlainObject(raw) ||
    raw.captureRequestId !== captureRequestId ||
    raw.sessionId !== sessionId ||
    raw.epoch !== nativeEpoch
  ) {
    return null;
  }
  if (raw.kind === 'retired') return { kind: 'retired' };
  if (raw.kind === 'ambiguous' && isNonBlankString(raw.detail)) return { kind: 'ambiguous', detail: raw.detail };
  return null;
}
