// Judgements of a recording's two outcomes: settled, uploadable, silent, coverage,
// the save form's notices, the summary sent to the service and the upload selection.
// Pure functions of their arguments.

import type { ArtifactDisposition, MicCaptureResolution, SystemAudioSummary } from '../native';
import { durationsAgree, MAX_ARTIFACT_BYTES, MAX_RECORDING_SECONDS } from '../recording/contract';
import { normalizeSignalSummary, type TerminalOutcome, unwrapTerminalRecord } from '../system-audio/validation';

export type TabParticipation = 'participating' | 'unavailable';
export type MicParticipation = 'absent' | 'participating' | 'muted' | 'retired';
export type MicCoverage = 'absent' | 'pending' | 'clean' | 'degraded' | 'failed';
export type NoticeTone = 'warning' | 'info';

export interface TabNotice {
  notice: string | null;
  tone?: NoticeTone;
}

export interface MicNotice extends TabNotice {
  title: string;
}

export function isMicResultSettled(result: MicCaptureResolution | null): boolean {
  if (!result) return false;
  if (!result.disposition) return true;
  return result.disposition.kind !== 'provisional';
}

/** A microphone outcome built on the front end, for a start or stop that produced none. */
export function unverifiedMicResolution(detail: string, error: string): MicCaptureResolution {
  return {
    path: null,
    duration_secs: 0,
    bytes_written: 0,
    error,
    disposition: { kind: 'failedUnverified', detail, retention: null },
  };
}

export const MIC_RESOLUTION_TIMEOUT_DETAIL = 'resolution timed out';
export const MIC_RESOLUTION_TIMEOUT_ERROR = 'The microphone recording could not be finalized.';

/** The stand-in for an outcome the native side had not settled when the stop gave up
 *  polling. The recording may still end well: its real outcome is fetched later. */
export function isMicResolutionTimeout(result: MicCaptureResolution | null): boolean {
  const d = result?.disposition;
  return (
    result !== null &&
    result !== undefined &&
    result.path === null &&
    d !== undefined &&
    d.kind === 'failedUnverified' &&
    d.detail === MIC_RESOLUTION_TIMEOUT_DETAIL &&
    d.retention === null
  );
}

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const withinDuration = (v: unknown) => isFiniteNumber(v) && v > 0 && v <= MAX_RECORDING_SECONDS;
const withinBytes = (v: unknown) =>
  typeof v === 'number' && Number.isSafeInteger(v) && v > 0 && v <= MAX_ARTIFACT_BYTES;

export function uploadableTabPath(
  result: TerminalOutcome | null,
  participation: TabParticipation = 'participating',
): string | null {
  if (participation !== 'participating' || !result || result.kind !== 'validated') return null;
  const disposition = result.result.kind;
  const r = result.result.result;
  const shapeOk =
    (disposition === 'clean' &&
      r.platform === 'windows' &&
      r.compatibility === 'none' &&
      r.firstPacketObserved === true &&
      r.lossReason === null) ||
    (disposition === 'legacyUnverified' &&
      r.platform === 'macos' &&
      r.compatibility === 'macosLegacyF1' &&
      r.firstPacketObserved === null &&
      r.lossReason === null) ||
    (disposition === 'degraded' &&
      r.platform === 'windows' &&
      r.compatibility === 'none' &&
      r.firstPacketObserved === true &&
      (r.lossReason === 'dataDiscontinuity' || r.lossReason === 'endpointChanged'));
  if (!shapeOk) return null;
  const probe = r.probe;
  const ok =
    r.encoder.finalized === true &&
    r.encoder.error === null &&
    r.path !== null &&
    withinBytes(r.bytesWritten) &&
    withinDuration(r.durationSecs) &&
    probe.kind === 'valid' &&
    probe.frames > 0 &&
    probe.bytes > 0 &&
    probe.bytes === r.bytesWritten &&
    isFiniteNumber(probe.durationSecs) &&
    probe.durationSecs > 0 &&
    durationsAgree(probe.durationSecs, r.durationSecs as number);
  return ok ? r.path : null;
}

const isSilentSummary = (value: unknown) => normalizeSignalSummary(value)?.nonzeroSamples === 0;

export function isTabResultSilent(result: TerminalOutcome | null): boolean {
  return result?.kind === 'validated' && isSilentSummary(result.result.result.retainedSignal);
}

export function tabCompletionNotice(
  result: TerminalOutcome | null,
  participation: TabParticipation = 'participating',
): TabNotice {
  if (result?.kind === 'validated') {
    const r = result.result.result;
    if (r.platform === 'macos' && r.disposition === 'failedUnverified' && r.lossReason === 'unknown') {
      return { notice: 'Your tutor’s audio stopped and won’t be saved.', tone: 'warning' };
    }
  }
  if (uploadableTabPath(result, participation) !== null && result?.kind === 'validated') {
    const r = result.result.result;
    if (r.disposition === 'degraded' && r.lossReason === 'dataDiscontinuity') {
      return {
        notice: 'Some of your tutor’s audio is missing. Your session insights may miss those parts.',
        tone: 'warning',
      };
    }
    if (r.disposition === 'degraded' && r.lossReason === 'endpointChanged') {
      return {
        notice:
          "Velmoranth couldn't reconnect to your tutor's audio. Audio captured before the interruption was saved.",
        tone: 'warning',
      };
    }
    if (r.disposition === 'clean' || r.disposition === 'legacyUnverified') return { notice: null };
  }
  return { notice: "This recording only has your voice. Your tutor's audio isn't included.", tone: 'warning' };
}

export function systemAudioSummary(
  result: TerminalOutcome | null,
  participation: TabParticipation = 'participating',
): SystemAudioSummary {
  const record = result
    ? unwrapTerminalRecord(result)
    : {
        disposition: 'failedUnverified' as const,
        compatibility: 'none' as const,
        firstPacketObserved: false,
        durationSecs: 0,
        bytesWritten: 0,
        lossReason: null,
      };
  const uploadable = uploadableTabPath(result, participation) !== null;
  return {
    disposition: record.disposition,
    compatibility: record.compatibility,
    uploadable,
    firstPacketObserved: record.firstPacketObserved,
    lossReason: record.lossReason ?? null,
    durationSecs: uploadable ? record.durationSecs : null,
    bytes: uploadable ? record.bytesWritten : null,
  };
}

type KeptDisposition = Extract<ArtifactDisposition, { kind: 'kept' }>;

export function isKeptMicSilent(disposition: KeptDisposition): boolean {
  const chosen =
    disposition.retainedSignal !== undefined && disposition.retainedSignal !== null
      ? disposition.retainedSignal
      : disposition.ingestSignal;
  return isSilentSummary(chosen);
}

export function isMicResultSilent(result: MicCaptureResolution | null): boolean {
  const d = result?.disposition;
  return d?.kind === 'kept' && isKeptMicSilent(d);
}

export function uploadableMicPath(
  result: MicCaptureResolution | null,
  participation: MicParticipation = 'participating',
): string | null {
  if (!result || participation !== 'participating') return null;
  const d = result.disposition;
  if (d?.kind !== 'kept' || isKeptMicSilent(d)) return null;
  const path = result.path;
  if (path === null || path === '') return null;
  if (d.artifact?.path !== path) return null;
  if (!withinDuration(result.duration_secs)) return null;
  if (!withinBytes(result.bytes_written)) return null;
  return path;
}

export function micCoverageOf(result: MicCaptureResolution | null): Exclude<MicCoverage, 'absent'> {
  const d = result?.disposition;
  if (d?.kind === 'kept') return d.integrity?.breached === true ? 'degraded' : 'clean';
  if (d?.kind === 'provisional') return 'pending';
  return 'failed';
}

export function combineMicCoverage(a: MicCoverage, b: MicCoverage): MicCoverage {
  const either = (c: MicCoverage) => a === c || b === c;
  if (either('degraded') || (either('failed') && either('clean'))) return 'degraded';
  if (either('failed')) return 'failed';
  if (either('clean')) return 'clean';
  if (either('pending')) return 'pending';
  return 'absent';
}

const WITHOUT_MIC = 'Session recorded without microphone audio';
const NOT_VERIFIED = 'Microphone audio could not be verified and will not be included.';

export function micCompletionNotice(
  participation: MicParticipation,
  disposition: ArtifactDisposition | null,
  coverage: MicCoverage,
): MicNotice {
  if (participation === 'muted') {
    return {
      title: WITHOUT_MIC,
      notice: 'Microphone recording was turned off, so microphone audio will not be included.',
      tone: 'info',
    };
  }
  if (participation === 'participating' && disposition?.kind === 'kept' && isKeptMicSilent(disposition)) {
    return {
      title: WITHOUT_MIC,
      notice: 'Your microphone didn’t pick up any sound, so your voice wasn’t captured and won’t be included.',
      tone: 'warning',
    };
  }
  if (coverage === 'degraded') {
    return {
      title: 'Session recorded with microphone interruption',
      notice:
        disposition?.kind === 'kept'
          ? 'The microphone was interrupted. The available microphone audio will be included.'
          : 'The microphone was interrupted, so microphone audio will not be included.',
      tone: 'warning',
    };
  }
  if (participation === 'retired') {
    return {
      title: WITHOUT_MIC,
      notice: 'An earlier microphone capture was retired and will not be included.',
      tone: 'warning',
    };
  }
  if (coverage === 'failed') {
    return { title: WITHOUT_MIC, notice: "The microphone audio couldn't be saved for this recording.", tone: 'warning' };
  }
  if (participation === 'absent' && coverage === 'absent' && disposition === null) {
    return { title: 'Session recorded', notice: null };
  }
  if (
    participation === 'participating' &&
    coverage === 'clean' &&
    disposition?.kind === 'kept' &&
    disposition.integrity?.breached !== true
  ) {
    return { title: 'Session recorded', notice: null };
  }
  if (coverage === 'pending') {
    return { title: 'Session recorded with microphone status pending', notice: NOT_VERIFIED, tone: 'warning' };
  }
  return { title: 'Session recorded without verified microphone audio', notice: NOT_VERIFIED, tone: 'warning' };
}

export type NothingToSaveReason = 'micAndTab' | 'tabMicMuted' | 'tabNoMic';

export interface UploadSelectionInput {
  sessionId: string | null;
  tabResult: TerminalOutcome | null;
  tabParticipation: TabParticipation;
  micResult: MicCaptureResolution | null;
  micParticipation: MicParticipation;
  micResolutionPendingSessionId: string | null;
}

export interface UploadSelection {
  tabPath: string | null;
  micPath: string | null;
  tabKnownSilent: boolean;
  hasUploadable: boolean;
  nothingToSaveReason: NothingToSaveReason | null;
  micResultPending: boolean;
}

/** Which files a save uploads. A silent tutor track is never uploaded alone. */
export function selectUploadTracks(input: UploadSelectionInput): UploadSelection {
  const micPath = uploadableMicPath(input.micResult, input.micParticipation);
  const micSilent = input.micParticipation === 'participating' && isMicResultSilent(input.micResult);
  const tabSilent = isTabResultSilent(input.tabResult);
  const uploadableTab = uploadableTabPath(input.tabResult, input.tabParticipation);
  const tabPath = tabSilent && micPath === null ? null : uploadableTab;
  const tabKnownSilent = tabPath !== null && tabSilent;
  const hasUploadable = tabPath !== null || micPath !== null;
  let nothingToSaveReason: NothingToSaveReason | null = null;
  if (!hasUploadable) {
    if (micSilent) nothingToSaveReason = 'micAndTab';
    else if (tabSilent && uploadableTab !== null) {
      nothingToSaveReason = input.micParticipation === 'muted' ? 'tabMicMuted' : 'tabNoMic';
    }
  }
  return {
    tabPath,
    micPath,
    tabKnownSilent,
    hasUploadable,
    nothingToSaveReason,
    micResultPending:
      input.micParticipation === 'participating' &&
      input.sessionId !== null &&
      input.micResolutionPendingSessionId === input.sessionId,
  };
}
