import { describe, expect, it } from 'vitest';
import type { ArtifactDisposition, MicCaptureResolution, TerminalRecord } from '../../src/native';
import { micResolution, signalSummary, terminalRecord, terminalRows } from '../../src/native/fixtures';
import {
  combineMicCoverage,
  isMicResultSettled,
  isMicResultSilent,
  isTabResultSilent,
  micCompletionNotice,
  micCoverageOf,
  type MicCoverage,
  selectUploadTracks,
  systemAudioSummary,
  tabCompletionNotice,
  uploadableMicPath,
  uploadableTabPath,
} from '../../src/session/results';
import { makeLocalFailureTerminal, type TerminalOutcome } from '../../src/system-audio/validation';

const validated = (record: TerminalRecord): TerminalOutcome => ({
  kind: 'validated',
  result: { kind: record.disposition, result: record },
});
const tab = (over: Partial<TerminalRecord> = {}) => validated(terminalRecord(over));
const withProbe = (over: Record<string, unknown>, record: Partial<TerminalRecord> = {}) => {
  const r = terminalRecord(record);
  return validated({ ...r, probe: { ...r.probe, ...over } as TerminalRecord['probe'] });
};
const local = makeLocalFailureTerminal('req-1', 'windows', 'capture could not start');
const silentTab = tab({ retainedSignal: { samples: 100, nonzeroSamples: 0, peak: 0 } });
const kept = (over: Partial<Extract<ArtifactDisposition, { kind: 'kept' }>> = {}, res: Partial<MicCaptureResolution> = {}) => {
  const base = micResolution(res);
  return { ...base, disposition: { ...(base.disposition as Extract<ArtifactDisposition, { kind: 'kept' }>), ...over } };
};
const silentMic = kept({ retainedSignal: null, ingestSignal: { samples: 100, nonzeroSamples: 0, peak: 0 } });
const mic = (kind: string, extra: Record<string, unknown> = {}): MicCaptureResolution => ({
  path: null,
  duration_secs: 0,
  bytes_written: 0,
  error: 'x',
  disposition: { kind, ...extra } as ArtifactDisposition,
});

describe('uploadableTabPath', () => {
  const path = terminalRecord().path;
  it.each([
    ['clean', tab(), 'participating', path],
    ['clean, not participating', tab(), 'unavailable', null],
    ['legacyUnverified', validated(terminalRows.legacyUnverified()), 'participating', path],
    ['degraded by a discontinuity', tab({ disposition: 'degraded', lossReason: 'dataDiscontinuity' }), 'participating', path],
    ['degraded by an endpoint change', tab({ disposition: 'degraded', lossReason: 'endpointChanged' }), 'participating', path],
    ['degraded by a worker exit', tab({ disposition: 'degraded', lossReason: 'workerExited' }), 'participating', null],
    ['degraded by a closed encoder consumer', tab({ disposition: 'degraded', lossReason: 'encoderConsumerClosed' }), 'participating', null],
    ['a local failure', local, 'participating', null],
    ['no result', null, 'participating', null],
    ['a probe 0.01 s off', withProbe({ durationSecs: 12.51 }), 'participating', path],
    ['a probe exactly 0.02 s off (1.02 against 1.00)', withProbe({ durationSecs: 1.02 }, { durationSecs: 1.0 }), 'participating', path],
    ['a probe 0.021 s off', withProbe({ durationSecs: 12.521 }), 'participating', null],
    ['134,217,728 bytes', withProbe({ bytes: 134_217_728 }, { bytesWritten: 134_217_728 }), 'participating', path],
    ['134,217,729 bytes', withProbe({ bytes: 134_217_729 }, { bytesWritten: 134_217_729 }), 'participating', null],
    ['probe bytes one off', withProbe({ bytes: 100_001 }), 'participating', null],
    ['an unfinished encoder', tab({ encoder: { finalized: false, error: null } }), 'participating', null],
    ['no first packet', tab({ firstPacketObserved: false }), 'participating', null],
  ] as const)('%s', (_name, result, participation, expected) => {
    expect(uploadableTabPath(result, participation)).toBe(expected);
  });
});

describe('tab notices and summary', () => {
  const VOICE_ONLY = "This recording only has your voice. Your tutor's audio isn't included.";
  it.each([
    ['clean', tab(), 'participating', null],
    ['legacyUnverified', validated(terminalRows.legacyUnverified()), 'participating', null],
    ['a discontinuity', tab({ disposition: 'degraded', lossReason: 'dataDiscontinuity' }), 'participating', 'Some of your tutor’s audio is missing. Your session insights may miss those parts.'],
    ['an endpoint change', tab({ disposition: 'degraded', lossReason: 'endpointChanged' }), 'participating', "Velmoranth couldn't reconnect to your tutor's audio. Audio captured before the interruption was saved."],
    ['a worker exit', tab({ disposition: 'degraded', lossReason: 'workerExited' }), 'participating', VOICE_ONLY],
    ['macOS unknown loss', validated(terminalRows.macUnknownLoss()), 'participating', 'Your tutor’s audio stopped and won’t be saved.'],
    ['a local failure', local, 'participating', VOICE_ONLY],
    ['no result', null, 'participating', VOICE_ONLY],
    ['clean but unavailable', tab(), 'unavailable', VOICE_ONLY],
  ] as const)('%s', (_name, result, participation, notice) => {
    const out = tabCompletionNotice(result, participation);
    expect(out.notice).toBe(notice);
    expect(out.tone).toBe(notice === null ? undefined : 'warning');
  });

  it('summarises an uploadable record with its duration and bytes, keys in order', () => {
    const out = systemAudioSummary(tab());
    expect(Object.keys(out)).toEqual(['disposition', 'compatibility', 'uploadable', 'firstPacketObserved', 'lossReason', 'durationSecs', 'bytes']);
    expect(out).toEqual({ disposition: 'clean', compatibility: 'none', uploadable: true, firstPacketObserved: true, lossReason: null, durationSecs: 12.5, bytes: 100_000 });
  });

  it.each([
    ['a local failure', local, 'participating', { disposition: 'failedUnverified', compatibility: 'none', firstPacketObserved: false, lossReason: 'unknown' }],
    ['no result', null, 'participating', { disposition: 'failedUnverified', compatibility: 'none', firstPacketObserved: false, lossReason: null }],
    ['a clean record that was not uploaded', tab(), 'unavailable', { disposition: 'clean', compatibility: 'none', firstPacketObserved: true, lossReason: null }],
  ] as const)('summarises %s as not uploadable with its own disposition', (_name, result, participation, expected) => {
    expect(systemAudioSummary(result, participation)).toEqual({ ...expected, uploadable: false, durationSecs: null, bytes: null });
  });
});

describe('silence', () => {
  it.each([
    ['no nonzero samples', { samples: 10, nonzeroSamples: 0, peak: 0 }, true],
    ['some sound', signalSummary(), false],
    ['an invalid summary (peak without samples)', { samples: 10, nonzeroSamples: 0, peak: 0.5 }, false],
    ['no summary', null, false],
  ])('tab with %s', (_name, retainedSignal, expected) => {
    expect(isTabResultSilent(tab({ retainedSignal }))).toBe(expected);
  });

  it('a local failure is never silent', () => {
    expect(isTabResultSilent(local)).toBe(false);
  });

  it.each([
    ['retained silent', kept({ retainedSignal: { samples: 5, nonzeroSamples: 0, peak: 0 } }), true],
    ['retained null, ingest silent', silentMic, true],
    ['retained invalid, ingest silent: the retained one is chosen', kept({ retainedSignal: { samples: 10, nonzeroSamples: 0, peak: 0.5 }, ingestSignal: { samples: 1, nonzeroSamples: 0, peak: 0 } }), false],
    ['both with sound', kept(), false],
    ['cancelled', mic('cancelled', { deletionVerified: true }), false],
  ])('mic %s', (_name, result, expected) => {
    expect(isMicResultSilent(result)).toBe(expected);
  });
});

describe('uploadableMicPath', () => {
  const path = micResolution().path;
  it.each([
    ['kept', kept(), 'participating', path],
    ['muted', kept(), 'muted', null],
    ['silent', silentMic, 'participating', null],
    ['an invalid silent summary stays uploadable', kept({ retainedSignal: { samples: 10, nonzeroSamples: 0, peak: 0.5 } }), 'participating', path],
    ['an artifact path that differs', kept({ artifact: { path: '/tmp/other.webm' } }), 'participating', null],
    ['an empty path', kept({}, { path: '' }), 'participating', null],
    ['zero seconds', kept({}, { duration_secs: 0 }), 'participating', null],
    ['10,800 s', kept({}, { duration_secs: 10_800 }), 'participating', path],
    ['more than 10,800 s', kept({}, { duration_secs: 10_800.01 }), 'participating', null],
    ['134,217,729 bytes', kept({}, { bytes_written: 134_217_729 }), 'participating', null],
    ['a fractional byte count', kept({}, { bytes_written: 10.5 }), 'participating', null],
    ['failed', mic('failedUnverified', { detail: 'x', retention: null }), 'participating', null],
    ['no result', null, 'participating', null],
  ] as const)('%s', (_name, result, participation, expected) => {
    expect(uploadableMicPath(result, participation)).toBe(expected);
  });
});

describe('microphone coverage', () => {
  it.each([
    [kept(), 'clean'],
    [kept({ integrity: { ...(kept().disposition as { integrity: object }).integrity, breached: true } as never }), 'degraded'],
    [mic('provisional'), 'pending'],
    [mic('cancelled'), 'failed'],
    [mic('superseded'), 'failed'],
    [mic('disposed'), 'failed'],
    [{ path: null, duration_secs: 0, bytes_written: 0, error: 'start failed' }, 'failed'],
  ] as const)('%# is %s', (result, expected) => {
    expect(micCoverageOf(result as MicCaptureResolution)).toBe(expected);
  });

  const pairs: [MicCoverage, MicCoverage, MicCoverage][] = [
    ['absent', 'absent', 'absent'],
    ['absent', 'pending', 'pending'],
    ['pending', 'clean', 'clean'],
    ['clean', 'failed', 'degraded'],
    ['failed', 'pending', 'failed'],
    ['degraded', 'clean', 'degraded'],
    ['absent', 'failed', 'failed'],
    ['failed', 'failed', 'failed'],
  ];
  it.each(pairs)('%s with %s is %s, both ways round', (a, b, expected) => {
    expect(combineMicCoverage(a, b)).toBe(expected);
    expect(combineMicCoverage(b, a)).toBe(expected);
  });

  it('pending and clean are never better than degraded', () => {
    for (const other of ['absent', 'pending', 'clean', 'failed'] as const) {
      expect(combineMicCoverage('degraded', other)).toBe('degraded');
    }
  });
});

describe('micCompletionNotice', () => {
  const keptD = kept().disposition as ArtifactDisposition;
  it.each([
    ['muted', 'muted', null, 'absent', 1],
    ['silent', 'participating', silentMic.disposition, 'clean', 2],
    ['degraded, kept', 'participating', keptD, 'degraded', 3],
    ['degraded, not kept', 'participating', { kind: 'failedUnverified', detail: 'x', retention: null }, 'degraded', 3.5],
    ['retired', 'retired', null, 'failed', 4],
    ['failed', 'participating', { kind: 'cancelled', deletionVerified: true }, 'failed', 5],
    ['never started', 'absent', null, 'absent', 6],
    ['clean', 'participating', keptD, 'clean', 7],
    ['pending', 'participating', { kind: 'provisional' }, 'pending', 8],
    ['anything else', 'participating', null, 'clean', 9],
  ] as const)('%s gives row %s', (_name, participation, disposition, coverage, row) => {
    const rows: Record<number, [string, string | null, string | undefined]> = {
      1: ['Session recorded without microphone audio', 'Microphone recording was turned off, so microphone audio will not be included.', 'info'],
      2: ['Session recorded without microphone audio', 'Your microphone didn’t pick up any sound, so your voice wasn’t captured and won’t be included.', 'warning'],
      3: ['Session recorded with microphone interruption', 'The microphone was interrupted. The available microphone audio will be included.', 'warning'],
      3.5: ['Session recorded with microphone interruption', 'The microphone was interrupted, so microphone audio will not be included.', 'warning'],
      4: ['Session recorded without microphone audio', 'An earlier microphone capture was retired and will not be included.', 'warning'],
      5: ['Session recorded without microphone audio', "The microphone audio couldn't be saved for this recording.", 'warning'],
      6: ['Session recorded', null, undefined],
      7: ['Session recorded', null, undefined],
      8: ['Session recorded with microphone status pending', 'Microphone audio could not be verified and will not be included.', 'warning'],
      9: ['Session recorded without verified microphone audio', 'Microphone audio could not be verified and will not be included.', 'warning'],
    };
    const [title, notice, tone] = rows[row];
    expect(micCompletionNotice(participation, disposition as ArtifactDisposition | null, coverage)).toEqual(
      tone ? { title, notice, tone } : { title, notice },
    );
  });
});

describe('isMicResultSettled', () => {
  it.each([
    [null, false],
    [mic('provisional'), false],
    [kept(), true],
    [{ path: null, duration_secs: 0, bytes_written: 0, error: 'x' }, true],
  ] as const)('%# is %s', (result, expected) => {
    expect(isMicResultSettled(result as MicCaptureResolution | null)).toBe(expected);
  });
});

describe('selectUploadTracks', () => {
  const base = {
    sessionId: 's1',
    tabResult: tab() as TerminalOutcome | null,
    tabParticipation: 'participating' as const,
    micResult: kept() as MicCaptureResolution | null,
    micParticipation: 'participating' as 'participating' | 'muted' | 'absent' | 'retired',
    micResolutionPendingSessionId: null as string | null,
  };
  const TAB = terminalRecord().path;
  const MIC = micResolution().path;
  it.each([
    ['both uploadable', {}, { tabPath: TAB, micPath: MIC, tabKnownSilent: false, hasUploadable: true, nothingToSaveReason: null }],
    ['tab silent, mic uploadable', { tabResult: silentTab }, { tabPath: TAB, micPath: MIC, tabKnownSilent: true, hasUploadable: true, nothingToSaveReason: null }],
    ['tab silent, mic muted', { tabResult: silentTab, micParticipation: 'muted' }, { tabPath: null, micPath: null, tabKnownSilent: false, hasUploadable: false, nothingToSaveReason: 'tabMicMuted' }],
    ['tab silent, no mic result', { tabResult: silentTab, micResult: null }, { tabPath: null, micPath: null, tabKnownSilent: false, hasUploadable: false, nothingToSaveReason: 'tabNoMic' }],
    ['mic silent, tab silent', { tabResult: silentTab, micResult: silentMic }, { tabPath: null, micPath: null, tabKnownSilent: false, hasUploadable: false, nothingToSaveReason: 'micAndTab' }],
    ['mic silent, tab a local failure', { tabResult: local, micResult: silentMic }, { tabPath: null, micPath: null, tabKnownSilent: false, hasUploadable: false, nothingToSaveReason: 'micAndTab' }],
    ['mic silent, tab uploadable', { micResult: silentMic }, { tabPath: TAB, micPath: null, tabKnownSilent: false, hasUploadable: true, nothingToSaveReason: null }],
    ['tab only', { micResult: null, micParticipation: 'absent' }, { tabPath: TAB, micPath: null, tabKnownSilent: false, hasUploadable: true, nothingToSaveReason: null }],
    ['nothing and no reason', { tabResult: local, micResult: null }, { tabPath: null, micPath: null, tabKnownSilent: false, hasUploadable: false, nothingToSaveReason: null }],
  ] as const)('%s', (_name, over, expected) => {
    expect(selectUploadTracks({ ...base, ...over })).toEqual({ ...expected, micResultPending: false });
  });

  it.each([
    ['the same session pending', 'participating', 's1', true],
    ['another session pending', 'participating', 's0', false],
    ['muted', 'muted', 's1', false],
  ] as const)('the microphone result is pending with %s', (_name, micParticipation, pendingId, expected) => {
    expect(selectUploadTracks({ ...base, micParticipation, micResolutionPendingSessionId: pendingId }).micResultPending).toBe(expected);
  });
});
