// The system-audio cleanup record: the proof, kept in localStorage, that a capture's
// native cleanup could not be confirmed. It outlives the page and the process, and
// while it is held the front end refuses system-audio starts. Also the sender of the
// front end's diagnostic events to the native log.

import { invoke } from '../native';
import type { CleanupRecordStatus, FrontendSystemAudioDiagnosticEvent } from '../native';
import { MAX_EPOCH } from '../recording/contract';
import type { CaptureAttempt } from './attempt';
import { isEpoch, isNonBlankString, isPlainObject, validateSuccessorReply, type ValidSuccessorReply } from './validation';

export const CLEANUP_RECORD_KEY = 'velmoranth:f1:frontend-cleanup';

export interface CleanupRecord {
  captureRequestId: string;
  sessionId: string;
  nativeEpoch: number | null;
  invalidStopDeadline: number;
  lastInvalidStop: string;
  state: 'restartRequired';
}

export type CleanupRecordLoad =
  | { kind: 'none' }
  | { kind: 'record'; record: CleanupRecord }
  | { kind: 'blocked'; detail: string; raw: string | null };

export type PersistenceMode = 'none' | 'memoryOnly' | 'persisted';

export const PERSISTENCE_UNAVAILABLE = 'cleanup persistence is unavailable';
export const RECORD_MALFORMED = 'stored cleanup record is malformed';
export const RECORD_UNREADABLE = 'stored cleanup record is unreadable';

// Page-wide, shared by every caller.
let heldRecord: CleanupRecord | null = null;
let persistenceMode: PersistenceMode = 'none';
let reconcileSequence = 0;

export function currentPersistenceMode(): PersistenceMode {
  return persistenceMode;
}

/** The next successor-reconciliation sequence number; the first is 1. */
export function nextReconcileSequence(): number {
  reconcileSequence += 1;
  return reconcileSequence;
}

/** Sends one diagnostic event to the native log without waiting; a lost one is no error. */
export function sendSystemAudioDiagnostic(event: FrontendSystemAudioDiagnosticEvent): void {
  try {
    invoke('log_system_audio_diagnostic', { event }).catch(() => undefined);
  } catch {
    // Lost without a trace.
  }
}

function reportLoaded(status: CleanupRecordStatus): void {
  sendSystemAudioDiagnostic({ event: 'cleanup_record_loaded', status });
}

const statusOf = (record: CleanupRecord): CleanupRecordStatus =>
  record.nativeEpoch === null ? 'valid_null_epoch' : 'valid_epoch';

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function isCleanupRecord(value: unknown): value is CleanupRecord {
  return (
    isPlainObject(value) &&
    isNonBlankString(value.captureRequestId) &&
    isNonBlankString(value.sessionId) &&
    (value.nativeEpoch === null || isEpoch(value.nativeEpoch)) &&
    typeof value.invalidStopDeadline === 'number' &&
    Number.isFinite(value.invalidStopDeadline) &&
    value.state === 'restartRequired' &&
    typeof value.lastInvalidStop === 'string'
  );
}

/** What a read of the stored record found, before anything acts on it. */
export interface CleanupRecordRead {
  load: CleanupRecordLoad;
  status: CleanupRecordStatus;
  /** Where a record came from; `null` when the read found none or nothing usable. */
  source: 'memory' | 'storage' | null;
}

/** Reads the record without changing anything: safe to call from a constructor. */
export function readCleanupRecord(): CleanupRecordRead {
  if (persistenceMode === 'memoryOnly' && heldRecord) {
    return { load: { kind: 'record', record: heldRecord }, status: statusOf(heldRecord), source: 'memory' };
  }
  const store = storage();
  if (!store) {
    return { load: { kind: 'blocked', detail: PERSISTENCE_UNAVAILABLE, raw: null }, status: 'unreadable', source: null };
  }
  let text: string | null;
  let parsed: unknown;
  try {
    text = store.getItem(CLEANUP_RECORD_KEY);
    if (text === null || text === '') return { load: { kind: 'none' }, status: 'none', source: null };
    parsed = JSON.parse(text);
  } catch {
    return { load: { kind: 'blocked', detail: RECORD_UNREADABLE, raw: null }, status: 'unreadable', source: null };
  }
  if (!isCleanupRecord(parsed)) {
    return { load: { kind: 'blocked', detail: RECORD_MALFORMED, raw: text }, status: 'malformed', source: null };
  }
  return { load: { kind: 'record', record: parsed }, status: statusOf(parsed), source: 'storage' };
}

/** Takes a read as the page's record and reports it to the native log. */
export function adoptCleanupRecord(read: CleanupRecordRead): void {
  if (read.load.kind === 'none') {
    heldRecord = null;
    persistenceMode = 'none';
  } else if (read.load.kind === 'record' && read.source === 'storage') {
    heldRecord = read.load.record;
    persistenceMode = 'persisted';
  }
  reportLoaded(read.status);
}

/** The record that blocks starts until the attempt's native cleanup is confirmed. */
export function cleanupRecordFor(attempt: CaptureAttempt, detail: string, now: number): CleanupRecord {
  return {
    captureRequestId: attempt.captureRequestId,
    sessionId: attempt.sessionId,
    nativeEpoch: attempt.epoch,
    invalidStopDeadline: attempt.invalidStopDeadline ?? now,
    lastInvalidStop: detail,
    state: 'restartRequired',
  };
}

/** Whether the record is the one of this attempt's capture. */
export function recordNamesAttempt(record: CleanupRecord, attempt: CaptureAttempt): boolean {
  return (
    record.captureRequestId === attempt.captureRequestId &&
    record.sessionId === attempt.sessionId &&
    (record.nativeEpoch === null || record.nativeEpoch === attempt.epoch)
  );
}

export function loadCleanupRecord(): CleanupRecordLoad {
  const read = readCleanupRecord();
  adoptCleanupRecord(read);
  return read.load;
}

/** Holds the record and writes it; true when localStorage confirms it. */
export function storeCleanupRecord(record: CleanupRecord): boolean {
  heldRecord = record;
  persistenceMode = 'memoryOnly';
  try {
    const store = storage();
    if (!store) return false;
    store.setItem(CLEANUP_RECORD_KEY, JSON.stringify(record));
    if (store.getItem(CLEANUP_RECORD_KEY) === null) return false;
    persistenceMode = 'persisted';
    return true;
  } catch {
    return false;
  }
}

/** Drops the record; true when none is left. A record held only in memory is dropped
 *  without touching localStorage, so one stored there earlier is found after a restart. */
export function clearCleanupRecord(): boolean {
  if (persistenceMode === 'memoryOnly') {
    heldRecord = null;
    persistenceMode = 'none';
    return true;
  }
  return removeStoredRecord();
}

/** Removes whatever is stored under the key, also a value that is not a record. */
export function removeStoredRecord(): boolean {
  try {
    const store = storage();
    if (!store) return false;
    store.removeItem(CLEANUP_RECORD_KEY);
    if (store.getItem(CLEANUP_RECORD_KEY) !== null) return false;
    heldRecord = null;
    persistenceMode = 'none';
    return true;
  } catch {
    return false;
  }
}

// --- Reconciliation with the native side ----------------------------------------

// A reconciliation with this epoch names a file no capture ever writes: its "retired"
// answer deletes nothing and only proves that the predecessor's process-lifetime lock
// is ours and that this process has never admitted a capture. A record cleared on that
// proof leaves any files of its capture where they are, as after a crash.
export const PROOF_EPOCH = MAX_EPOCH;

export type Reconciliation =
  | { kind: 'retired' }
  | { kind: 'ambiguous'; detail: string }
  | { kind: 'invalid' }
  | { kind: 'failed'; detail: string };

/** Asks the native side to reconcile the capture a record names (without an epoch: the
 *  proof that the earlier instance has ended), reporting request and result. */
export async function reconcileWithNative(
  captureRequestId: string,
  sessionId: string,
  epoch: number | null,
): Promise<Reconciliation> {
  const sequence = nextReconcileSequence();
  sendSystemAudioDiagnostic({ event: 'successor_reconcile_requested', sequence, captureRequestId, epoch });
  const asked = epoch ?? PROOF_EPOCH;
  let reply: ValidSuccessorReply | null;
  try {
    const raw = await invoke('reconcile_successor_cleanup', { args: { captureRequestId, sessionId, epoch: asked } });
    reply = validateSuccessorReply(raw, captureRequestId, sessionId, asked);
  } catch (error) {
    sendSystemAudioDiagnostic({ event: 'successor_reconcile_result', sequence, captureRequestId, outcome: 'invoke_error' });
    return { kind: 'failed', detail: String(error) };
  }
  const outcome = reply === null ? 'invalid' : reply.kind;
  sendSystemAudioDiagnostic({ event: 'successor_reconcile_result', sequence, captureRequestId, outcome });
  return reply ?? { kind: 'invalid' };
}
