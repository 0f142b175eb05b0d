// Small builders of well-formed native messages, for tests. Each takes overrides of
// its top-level keys. Nothing in the page imports this file.

import type {
  AuthStatus,
  AuthUser,
  CaptureTruthMessage,
  MicCaptureResolution,
  SessionLimitState,
  SignalSummary,
  StartCaptureResult,
  StopCaptureResult,
  SuccessorCleanupResult,
  TerminalRecord,
  UploadResult,
} from './types';

export function authUser(over: Partial<AuthUser> = {}): AuthUser {
  return { id: 'user-1', name: 'Ada Lovelace', email: 'ada@example.com', image: null, ...over };
}

export function authStatus(over: Partial<AuthStatus> = {}): AuthStatus {
  return { authenticated: true, user: authUser(), ...over };
}

export function signalSummary(over: Partial<SignalSummary> = {}): SignalSummary {
  return { samples: 48_000, nonzeroSamples: 47_000, peak: 0.5, ...over };
}

/** A "clean" Windows record of a kept 12.5 s recording. */
export function terminalRecord(over: Partial<TerminalRecord> = {}): TerminalRecord {
  const captureRequestId = over.captureRequestId ?? 'req-1';
  const epoch = over.epoch === undefined ? 7 : over.epoch;
  return {
    schemaVersion: 1,
    captureRequestId,
    terminalId: `terminal:${captureRequestId}:${epoch}`,
    epoch,
    platform: 'windows',
    disposition: 'clean',
    compatibility: 'none',
    firstPacketObserved: true,
    lossReason: null,
    encoder: { finalized: true, error: null },
    probe: { kind: 'valid', container: 'webm', codec: 'opus', frames: 625, bytes: 100_000, durationSecs: 12.5 },
    path: '/tmp/session-1-7-tab.webm',
    durationSecs: 12.5,
    bytesWritten: 100_000,
    detail: null,
    retainedSignal: signalSummary(),
    ...over,
  };
}

const noArtifact = { path: null, durationSecs: 0, bytesWritten: 0, retainedSignal: null } as const;
const encoderFailed = { finalized: false, error: 'encoder never started' };
const missingProbe = { kind: 'missing', detail: 'file not found' } as const;

/** One well-formed record per disposition row of the terminal-record rules. */
export const terminalRows = {
  clean: () => terminalRecord(),
  legacyUnverified: () =>
    terminalRecord({
      platform: 'macos',
      disposition: 'legacyUnverified',
      compatibility: 'macosLegacyF1',
      firstPacketObserved: null,
    }),
  degraded: () => terminalRecord({ disposition: 'degraded', lossReason: 'dataDiscontinuity' }),
  stoppedBeforeStart: () =>
    terminalRecord({
      disposition: 'stoppedBeforeStart',
      firstPacketObserved: false,
      lossReason: 'stopBeforeStart',
      probe: { kind: 'empty', detail: 'no packets' },
      ...noArtifact,
    }),
  stoppedBeforeStartMac: () =>
    terminalRecord({
      platform: 'macos',
      disposition: 'stoppedBeforeStart',
      compatibility: 'macosLegacyF1',
      firstPacketObserved: null,
      lossReason: 'stopBeforeStart',
      probe: missingProbe,
      ...noArtifact,
    }),
  startFailed: () =>
    terminalRecord({
      disposition: 'failedUnverified',
      firstPacketObserved: false,
      lossReason: 'initFailed',
      encoder: encoderFailed,
      probe: missingProbe,
      detail: 'loopback device could not be opened',
      ...noArtifact,
    }),
  shutdownFailed: () =>
    terminalRecord({
      disposition: 'failedUnverified',
      firstPacketObserved: true,
      lossReason: 'shutdownTimeout',
      encoder: { finalized: false, error: 'shutdown timed out' },
      probe: { kind: 'malformed', detail: 'truncated cluster' },
      ...noArtifact,
    }),
  probeFailed: () =>
    terminalRecord({
      disposition: 'failedUnverified',
      lossReason: 'probeFailed',
      probe: { kind: 'parserError', detail: 'bad EBML header' },
      ...noArtifact,
    }),
  endpointChangedBeforeAudio: () =>
    terminalRecord({
      disposition: 'failedUnverified',
      firstPacketObserved: false,
      lossReason: 'endpointChanged',
      encoder: encoderFailed,
      probe: missingProbe,
      ...noArtifact,
    }),
  macUnknownLoss: () =>
    terminalRecord({
      platform: 'macos',
      disposition: 'failedUnverified',
      firstPacketObserved: null,
      lossReason: 'unknown',
      encoder: encoderFailed,
      probe: { kind: 'empty', detail: 'no packets' },
      ...noArtifact,
    }),
} satisfies Record<string, () => TerminalRecord>;

type LiveKind = 'waiting' | 'recording' | 'legacyLive';

export function liveStartReply(
  kind: LiveKind,
  over: { captureRequestId?: string; sessionId?: string; epoch?: number } = {},
): StartCaptureResult {
  const mac = kind === 'legacyLive';
  return {
    kind,
    captureRequestId: over.captureRequestId ?? 'req-1',
    sessionId: over.sessionId ?? 'session-1',
    epoch: over.epoch ?? 7,
    platform: mac ? 'macos' : 'windows',
    compatibility: mac ? 'macosLegacyF1' : 'none',
  };
}

export function rejectedStartReply(
  over: Partial<Extract<StartCaptureResult, { kind: 'rejected' }>> = {},
): StartCaptureResult {
  return { kind: 'rejected', captureRequestId: 'req-1', reason: 'busy', restartRequired: false, ...over };
}

export function terminalReply(record: TerminalRecord): StartCaptureResult & StopCaptureResult {
  return { kind: 'terminal', captureRequestId: record.captureRequestId, result: record } as StartCaptureResult &
    StopCaptureResult;
}

export function staleStopReply(
  over: Partial<Extract<StopCaptureResult, { kind: 'stale' }>> = {},
): StopCaptureResult {
  return { kind: 'stale', captureRequestId: 'req-1', epoch: null, reason: 'noMatch', ...over };
}

export function firstPacket(over: Partial<Extract<CaptureTruthMessage, { kind: 'firstPacket' }>> = {}) {
  return {
    kind: 'firstPacket',
    captureRequestId: 'req-1',
    epoch: 7,
    platform: 'windows',
    silent: false,
    ...over,
  } as Extract<CaptureTruthMessage, { kind: 'firstPacket' }>;
}

export function lostMessage(over: Partial<Extract<CaptureTruthMessage, { kind: 'lost' }>> = {}) {
  return {
    kind: 'lost',
    captureRequestId: 'req-1',
    epoch: 7,
    platform: 'windows',
    reason: 'workerExited',
    ...over,
  } as Extract<CaptureTruthMessage, { kind: 'lost' }>;
}

export function successorReply(
  kind: 'retired' | 'ambiguous',
  over: { captureRequestId?: string; sessionId?: string; epoch?: number; detail?: string } = {},
): SuccessorCleanupResult {
  const base = {
    captureRequestId: over.captureRequestId ?? 'req-1',
    sessionId: over.sessionId ?? 'session-1',
    epoch: over.epoch ?? 7,
  };
  return kind === 'retired'
    ? { kind, ...base }
    : { kind, ...base, detail: over.detail ?? 'predecessor process lifetime lock remains held' };
}

/** A kept, intact microphone recording of 12 s. */
export function micResolution(over: Partial<MicCaptureResolution> = {}): MicCaptureResolution {
  const path = over.path === undefined ? '/tmp/velmoranth-recordings/session-1-mic-1.webm' : over.path;
  return {
    path,
    duration_secs: 12,
    bytes_written: 90_000,
    error: null,
    disposition: {
      kind: 'kept',
      artifact: { path: path ?? '' },
      integrity: {
        breached: false,
        producerAbandoned: false,
        droppedMessages: 0,
        droppedSamples: 0,
        firstDropSampleIx: null,
        forwardedSamples: 576_000,
      },
      ingestSignal: signalSummary(),
      retainedSignal: signalSummary(),
    },
    ...over,
  };
}

export function uploadResult(over: Partial<UploadResult> = {}): UploadResult {
  return { tab_r2_key: 'uploads/tab.webm', mic_r2_key: 'uploads/mic.webm', ...over };
}

export function sessionLimitState(over: Partial<SessionLimitState> = {}): SessionLimitState {
  return { sessionId: 'session-1', generation: 1, phase: 'armed', ...over };
}
