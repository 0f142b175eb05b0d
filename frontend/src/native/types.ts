// The shapes of what the native side sends and reads, as the front end uses them.
// Values from the native side are checked before use where the front end says so;
// these types describe the well-formed case.

import type { Platform } from '../platform';

// --- Microphone ---------------------------------------------------------------

export interface MicDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export interface MicPermissionStatus {
  microphone: boolean;
}

export type MicStartResult =
  | { kind: 'recording'; sessionId: string; epoch: number }
  | { kind: 'refused'; reason: 'constructionBusy' | 'recorderRestartRequired' }
  | { kind: 'superseded' }
  | { kind: 'stoppedBeforeStart' }
  | { kind: 'failedUnverified'; detail: string };

export interface SignalSummary {
  samples: number;
  nonzeroSamples: number;
  peak: number;
}

export interface CaptureIntegrity {
  breached: boolean;
  producerAbandoned: boolean;
  droppedMessages: number;
  droppedSamples: number;
  firstDropSampleIx: number | null;
  forwardedSamples: number;
}

export type ArtifactDisposition =
  | {
      kind: 'kept';
      artifact: { path: string };
      integrity: CaptureIntegrity | null;
      ingestSignal: SignalSummary | null;
      retainedSignal: SignalSummary | null;
    }
  | { kind: 'cancelled'; deletionVerified: boolean }
  | { kind: 'failedUnverified'; detail: string; retention: 'metadataOnly' | 'inFlightTask' | null }
  | { kind: 'provisional' }
  | { kind: 'stoppedBeforeStart' }
  | { kind: 'superseded' }
  | { kind: 'disposed' };

export interface MicCaptureResolution {
  path: string | null;
  duration_secs: number;
  bytes_written: number;
  error: string | null;
  /** Absent in results the front end builds itself for a failed start or stop. */
  disposition?: ArtifactDisposition;
}

export type MicCancelResult =
  | { kind: 'deletionPending' }
  | { kind: 'alreadyDeleted' }
  | { kind: 'tooLateToDelete'; committed: { kept: boolean } }
  | { kind: 'failedToSchedule'; detail: string };

export interface AudioLevelMessage {
  stream: 'mic' | 'system';
  level: number;
  peak: number;
}

// --- System audio -------------------------------------------------------------

export type Disposition = 'clean' | 'degraded' | 'stoppedBeforeStart' | 'failedUnverified' | 'legacyUnverified';
export type Compatibility = 'none' | 'macosLegacyF1';
export type LossReason =
  | 'initFailed'
  | 'firstPacketTimeout'
  | 'stopBeforeStart'
  | 'dataDiscontinuity'
  | 'workerExited'
  | 'workerPanic'
  | 'endpointChanged'
  | 'encoderConsumerClosed'
  | 'shutdownTimeout'
  | 'encoderFinalizeFailed'
  | 'probeFailed'
  | 'unknown';

export type ProbeResult =
  | { kind: 'valid'; container: string; codec: string; frames: number; bytes: number; durationSecs: number }
  | { kind: 'missing' | 'empty' | 'malformed' | 'parserError'; detail: string };

export interface TerminalRecord {
  schemaVersion: 1;
  captureRequestId: string;
  terminalId: string;
  epoch: number | null;
  platform: Platform;
  disposition: Disposition;
  compatibility: Compatibility;
  firstPacketObserved: boolean | null;
  lossReason: LossReason | null;
  encoder: { finalized: boolean; error: string | null };
  probe: ProbeResult;
  path: string | null;
  durationSecs: number | null;
  bytesWritten: number;
  detail: string | null;
  retainedSignal?: SignalSummary | null;
}

export type StartRejectReason = 'busy' | 'invalidState' | 'quarantineExhausted' | 'processLockUnavailable';

export type StartCaptureResult =
  | {
      kind: 'waiting' | 'recording' | 'legacyLive';
      captureRequestId: string;
      sessionId: string;
      epoch: number;
      platform: Platform;
      compatibility: Compatibility;
    }
  | { kind: 'terminal'; captureRequestId: string; result: TerminalRecord }
  | { kind: 'rejected'; captureRequestId: string; reason: StartRejectReason; restartRequired: boolean };

export type StaleReason = 'retired' | 'restartRequired' | 'noMatch';

export type StopCaptureResult =
  | { kind: 'terminal'; captureRequestId: string; result: TerminalRecord }
  | { kind: 'stale'; captureRequestId: string; epoch: number | null; reason: StaleReason };

export type CaptureTruthMessage =
  | { kind: 'firstPacket'; captureRequestId: string; epoch: number; platform: Platform; silent: boolean }
  | { kind: 'lost'; captureRequestId: string; epoch: number; platform: Platform; reason: LossReason }
  | { kind: 'terminal'; captureRequestId: string; result: TerminalRecord };

export type SuccessorCleanupResult =
  | { kind: 'retired'; captureRequestId: string; sessionId: string; epoch: number }
  | { kind: 'ambiguous'; captureRequestId: string; sessionId: string; epoch: number; detail: string };

export interface StopCaptureArgs {
  captureRequestId: string;
  epoch: number | null;
}

export interface SuccessorCleanupArgs {
  captureRequestId: string;
  sessionId: string;
  epoch: number;
}

export type CleanupRecordStatus = 'none' | 'valid_epoch' | 'valid_null_epoch' | 'malformed' | 'unreadable';

export type FrontendSystemAudioDiagnosticEvent =
  | { event: 'cleanup_record_loaded'; status: CleanupRecordStatus }
  | { event: 'successor_reconcile_requested'; sequence: number; captureRequestId: string; epoch: number | null }
  | {
      event: 'successor_reconcile_result';
      sequence: number;
      captureRequestId: string;
      outcome: 'retired' | 'ambiguous' | 'invalid' | 'invoke_error';
    }
  | { event: 'cleanup_record_clear_result'; captureRequestId: string; outcome: 'cleared' | 'failed' }
  | { event: 'start_blocked_frontend'; captureRequestId: string; reason: 'restart_required' }
  | {
      event: 'start_invoke_decode';
      captureRequestId: string;
      outcome: 'waiting' | 'recording' | 'terminal' | 'rejected' | 'invalid';
    }
  | { event: 'start_invoke_error'; captureRequestId: string };

export interface CapturePermissionStatus {
  screen_recording: boolean;
  was_previously_granted: boolean;
}

// --- Account and upload -------------------------------------------------------

export interface AuthUser {
  id: string;
  name: string | null;
  email: string;
  image: string | null;
}

export interface AuthStatus {
  authenticated: boolean;
  user: AuthUser | null;
}

export interface UploadStep {
  step: string;
  detail?: string;
  tabR2Key?: string;
  micR2Key?: string;
}

export interface UploadResult {
  tab_r2_key: string | null;
  mic_r2_key: string | null;
}

export interface SystemAudioSummary {
  disposition: Disposition;
  compatibility: Compatibility;
  uploadable: boolean;
  firstPacketObserved: boolean | null;
  lossReason: LossReason | null;
  durationSecs: number | null;
  bytes: number | null;
}

export interface CreateSessionParams {
  sessionId: string;
  startedAt: string;
  tabR2Key: string | null;
  micR2Key: string | null;
  targetLanguage: string;
  tutorName: string | null;
  sessionTitle: string | null;
  participatingStreams: string[];
  tabDurationSecs: number | null;
  tabBytes: number | null;
  micDurationSecs: number | null;
  micBytes: number | null;
  systemAudio: SystemAudioSummary;
}

// --- Shell --------------------------------------------------------------------

export interface SessionLimitState {
  sessionId: string;
  generation: number;
  phase: 'armed' | 'warned' | 'limitReached';
}
