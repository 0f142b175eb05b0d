import { describe, expect, it } from 'vitest';
import {
  firstPacket,
  liveStartReply,
  lostMessage,
  rejectedStartReply,
  staleStopReply,
  successorReply,
  terminalRecord,
  terminalReply,
  terminalRows,
} from '../../src/native/fixtures';
import type { TerminalRecord } from '../../src/native';
import { durationsAgree } from '../../src/recording/contract';
import {
  INVALID_TERMINAL,
  makeLocalFailureTerminal,
  MALFORMED_TERMINAL,
  normalizeSignalSummary,
  TERMINAL_FAILED_PREDICATE,
  unwrapTerminalRecord,
  validateStartReply,
  validateStopReply,
  validateSuccessorReply,
  validateTerminalRecord,
  validateTruthMessage,
} from '../../src/system-audio/validation';

const ID = 'req-1';

/** The detail of the local failure, or "validated". */
function verdict(raw: unknown): string {
  const outcome = validateTerminalRecord(raw, ID, 'windows');
  return outcome.kind === 'validated' ? 'validated' : (outcome.result.detail as string);
}

const withProbe = (over: Record<string, unknown>) => {
  const r = terminalRecord();
  return { ...r, probe: { ...r.probe, ...over } };
};

describe('validateTerminalRecord: every disposition row passes as built', () => {
  it.each(Object.entries(terminalRows))('%s', (_row, build) => {
    const record = build();
    const outcome = validateTerminalRecord(record, ID, 'windows');
    expect(outcome).toEqual({ kind: 'validated', result: { kind: record.disposition, result: record } });
  });
});

describe('validateTerminalRecord: one field changed at a time', () => {
  const rows: [string, unknown, string][] = [
    ['not an object', 'terminal', MALFORMED_TERMINAL],
    ['an array', [terminalRecord()], MALFORMED_TERMINAL],
    ['schemaVersion 2', { ...terminalRecord(), schemaVersion: 2 }, INVALID_TERMINAL],
    ['another request id', terminalRecord({ captureRequestId: 'req-2' }), INVALID_TERMINAL],
    ['a blank terminal id', { ...terminalRecord(), terminalId: ' ' }, INVALID_TERMINAL],
    ['platform linux', { ...terminalRecord(), platform: 'linux' }, INVALID_TERMINAL],
    ['an unknown disposition', { ...terminalRecord(), disposition: 'fine' }, INVALID_TERMINAL],
    ['an unknown compatibility', { ...terminalRecord(), compatibility: 'x' }, INVALID_TERMINAL],
    ['epoch null (the local form)', terminalRecord({ epoch: null }), INVALID_TERMINAL],
    ['epoch 0', { ...terminalRecord(), epoch: 0 }, INVALID_TERMINAL],
    ['a fractional epoch', { ...terminalRecord(), epoch: 1.5 }, INVALID_TERMINAL],
    ['epoch 2^53', { ...terminalRecord(), epoch: 2 ** 53 }, INVALID_TERMINAL],
    ['an unknown loss reason', { ...terminalRecord(), lossReason: 'gone' }, INVALID_TERMINAL],
    ['firstPacketObserved "yes"', { ...terminalRecord(), firstPacketObserved: 'yes' }, INVALID_TERMINAL],
    ['encoder null', { ...terminalRecord(), encoder: null }, INVALID_TERMINAL],
    ['encoder.finalized 1', { ...terminalRecord(), encoder: { finalized: 1, error: null } }, INVALID_TERMINAL],
    ['a blank encoder error', { ...terminalRecord(), encoder: { finalized: true, error: '' } }, INVALID_TERMINAL],
    ['a blank path', { ...terminalRecord(), path: '  ' }, INVALID_TERMINAL],
    ['durationSecs null', { ...terminalRecord(), durationSecs: null }, INVALID_TERMINAL],
    ['durationSecs above 10,800', { ...terminalRecord(), durationSecs: 10_800.5 }, INVALID_TERMINAL],
    ['bytesWritten 134,217,729', { ...terminalRecord(), bytesWritten: 134_217_729 }, INVALID_TERMINAL],
    ['a blank detail', { ...terminalRecord(), detail: '' }, INVALID_TERMINAL],
    ['clean on macOS', { ...terminalRecord(), platform: 'macos' }, TERMINAL_FAILED_PREDICATE],
    ['clean with a loss reason', { ...terminalRecord(), lossReason: 'dataDiscontinuity' }, TERMINAL_FAILED_PREDICATE],
    ['clean without a first packet', { ...terminalRecord(), firstPacketObserved: false }, TERMINAL_FAILED_PREDICATE],
    ['clean with an unfinalized encoder', { ...terminalRecord(), encoder: { finalized: false, error: null } }, TERMINAL_FAILED_PREDICATE],
    ['clean without a path', { ...terminalRecord(), path: null }, TERMINAL_FAILED_PREDICATE],
    ['probe bytes one off', withProbe({ bytes: 100_001 }), TERMINAL_FAILED_PREDICATE],
    ['probe container mkv', withProbe({ container: 'mkv' }), TERMINAL_FAILED_PREDICATE],
    ['probe codec vorbis', withProbe({ codec: 'vorbis' }), TERMINAL_FAILED_PREDICATE],
    ['probe frames 600,001', withProbe({ frames: 600_001 }), TERMINAL_FAILED_PREDICATE],
    ['probe frames 0', withProbe({ frames: 0 }), TERMINAL_FAILED_PREDICATE],
    ['probe duration 0.03 off', withProbe({ durationSecs: 12.53 }), TERMINAL_FAILED_PREDICATE],
    ['probe missing on a kept record', { ...terminalRecord(), probe: { kind: 'missing', detail: 'x' } }, TERMINAL_FAILED_PREDICATE],
    ['degraded with loss probeFailed', terminalRecord({ disposition: 'degraded', lossReason: 'probeFailed' }), TERMINAL_FAILED_PREDICATE],
    ['stoppedBeforeStart with a first packet', { ...terminalRows.stoppedBeforeStart(), firstPacketObserved: true }, TERMINAL_FAILED_PREDICATE],
    ['stoppedBeforeStart with a malformed probe', { ...terminalRows.stoppedBeforeStart(), probe: { kind: 'malformed', detail: 'x' } }, TERMINAL_FAILED_PREDICATE],
    ['stoppedBeforeStart with bytes', { ...terminalRows.stoppedBeforeStart(), bytesWritten: 1 }, TERMINAL_FAILED_PREDICATE],
    ['start failed with an empty probe', { ...terminalRows.startFailed(), probe: { kind: 'empty', detail: 'x' } }, TERMINAL_FAILED_PREDICATE],
    ['start failed with a finalized encoder', { ...terminalRows.startFailed(), encoder: { finalized: true, error: null } }, TERMINAL_FAILED_PREDICATE],
    ['start failed with a first packet', { ...terminalRows.startFailed(), firstPacketObserved: true }, TERMINAL_FAILED_PREDICATE],
    ['shutdown failed with a blank probe detail', { ...terminalRows.shutdownFailed(), probe: { kind: 'malformed', detail: ' ' } }, TERMINAL_FAILED_PREDICATE],
    ['probe failed without a first packet', { ...terminalRows.probeFailed(), firstPacketObserved: false }, TERMINAL_FAILED_PREDICATE],
    ['probe failed with a failed encoder', { ...terminalRows.probeFailed(), encoder: { finalized: false, error: 'x' } }, TERMINAL_FAILED_PREDICATE],
    ['endpoint change before audio with a first packet', { ...terminalRows.endpointChangedBeforeAudio(), firstPacketObserved: true }, TERMINAL_FAILED_PREDICATE],
    ['unknown loss on Windows', { ...terminalRows.macUnknownLoss(), platform: 'windows' }, TERMINAL_FAILED_PREDICATE],
    ['legacyUnverified with compatibility none', { ...terminalRows.legacyUnverified(), compatibility: 'none' }, TERMINAL_FAILED_PREDICATE],
  ];
  it.each(rows)('%s', (_name, raw, expected) => {
    expect(verdict(raw)).toBe(expected);
  });

  it.each([
    ['bytesWritten 134,217,728', { bytesWritten: 134_217_728 }, { bytes: 134_217_728 }],
    ['probe frames 600,000', {}, { frames: 600_000 }],
    ['durationSecs 10,800', { durationSecs: 10_800 }, { durationSecs: 10_800 }],
    ['a probe exactly 0.02 s longer (1.02 against 1.00)', { durationSecs: 1.0 }, { durationSecs: 1.02 }],
    ['a probe exactly 0.02 s shorter', { durationSecs: 12.52 }, { durationSecs: 12.5 }],
  ])('%s passes', (_name, record, probe) => {
    const r = terminalRecord(record as Partial<TerminalRecord>);
    expect(verdict({ ...r, probe: { ...r.probe, ...probe } })).toBe('validated');
  });
});

describe('durationsAgree', () => {
  it.each([
    [1.02, 1.0, true],
    [1.0, 1.02, true],
    [12.52, 12.5, true],
    [10_800, 10_799.98, true],
    [1.021, 1.0, false],
    [12.53, 12.5, false],
  ])('%f and %f: %s', (a, b, expected) => {
    expect(durationsAgree(a, b)).toBe(expected);
  });
});

describe('local failure terminal', () => {
  it('has fifteen keys in order and no signal summary', () => {
    const outcome = makeLocalFailureTerminal('req-9', 'windows', 'invalid start response');
    expect(outcome.kind).toBe('localFailedUnverified');
    const record = unwrapTerminalRecord(outcome);
    expect(Object.keys(record)).toEqual([
      'schemaVersion', 'captureRequestId', 'terminalId', 'epoch', 'platform', 'disposition', 'compatibility',
      'firstPacketObserved', 'lossReason', 'encoder', 'probe', 'path', 'durationSecs', 'bytesWritten', 'detail',
    ]);
    expect(record).toMatchObject({
      terminalId: 'local-fu:v1:req-9',
      epoch: null,
      firstPacketObserved: false,
      encoder: { finalized: false, error: 'invalid start response' },
      probe: { kind: 'missing', detail: 'no verified native terminal' },
      detail: 'invalid start response',
    });
    expect(unwrapTerminalRecord(makeLocalFailureTerminal('r', 'macos', 'd')).firstPacketObserved).toBeNull();
  });

  it('a failed record takes the page platform, not its own', () => {
    const outcome = validateTerminalRecord({ ...terminalRows.legacyUnverified(), epoch: 0 }, ID, 'windows');
    expect(unwrapTerminalRecord(outcome).platform).toBe('windows');
  });
});

describe('normalizeSignalSummary', () => {
  it.each([
    [{ samples: 10, nonzeroSamples: 4, peak: 0.5, extra: 1 }, { samples: 10, nonzeroSamples: 4, peak: 0.5 }],
    [{ samples: 10, nonzeroSamples: 0, peak: 0 }, { samples: 10, nonzeroSamples: 0, peak: 0 }],
    [{ samples: 10, nonzeroSamples: 0, peak: 0.5 }, null],
    [{ samples: 10, nonzeroSamples: 11, peak: 0.5 }, null],
    [{ samples: -1, nonzeroSamples: 0, peak: 0 }, null],
    [{ samples: 10, nonzeroSamples: 1, peak: Infinity }, null],
    [{ samples: 10, nonzeroSamples: 1, peak: -0.1 }, null],
    [[1, 2, 3], null],
    [null, null],
  ])('%j gives %j', (value, expected) => {
    expect(normalizeSignalSummary(value)).toEqual(expected);
  });

  it('a bad summary never fails the record, it only becomes null', () => {
    const record = terminalRecord({ retainedSignal: { samples: 10, nonzeroSamples: 0, peak: 0.5 } });
    const outcome = validateTerminalRecord(record, ID, 'windows');
    expect(outcome.kind).toBe('validated');
    expect(unwrapTerminalRecord(outcome).retainedSignal).toBeNull();
    expect(record.retainedSignal).toEqual({ samples: 10, nonzeroSamples: 0, peak: 0.5 });
  });

  it('a record without the key is used as received', () => {
    const { retainedSignal: _dropped, ...record } = terminalRecord();
    const outcome = validateTerminalRecord(record, ID, 'windows');
    expect(outcome.kind === 'validated' && outcome.result.result).toBe(record);
  });
});

describe('validateStartReply', () => {
  it.each([
    ['waiting', liveStartReply('waiting'), { kind: 'waiting', epoch: 7 }],
    ['recording', liveStartReply('recording'), { kind: 'recording', epoch: 7 }],
    ['legacyLive', liveStartReply('legacyLive'), { kind: 'legacyLive', epoch: 7 }],
    ['waiting on macOS', { ...liveStartReply('waiting'), platform: 'macos' }, null],
    ['waiting for another session', liveStartReply('waiting', { sessionId: 'other' }), null],
    ['waiting for another request', liveStartReply('waiting', { captureRequestId: 'req-2' }), null],
    ['waiting without an epoch', { ...liveStartReply('waiting'), epoch: null }, null],
    ['legacyLive on Windows', { ...liveStartReply('legacyLive'), platform: 'windows' }, null],
    ['an unknown kind', { ...liveStartReply('waiting'), kind: 'paused' }, null],
    ['rejected', rejectedStartReply({ reason: 'quarantineExhausted', restartRequired: true }), { kind: 'rejected', reason: 'quarantineExhausted', restartRequired: true }],
    ['rejected without restartRequired', { kind: 'rejected', captureRequestId: ID, reason: 'busy' }, null],
    ['rejected for an unknown reason', rejectedStartReply({ reason: 'tired' as never }), null],
    ['not an object', 'waiting', null],
  ])('%s', (_name, raw, expected) => {
    expect(validateStartReply(raw, ID, 'session-1')).toEqual(expected);
  });

  it('a terminal reply is validated for the request, whatever its session', () => {
    const reply = validateStartReply({ ...terminalReply(terminalRows.startFailed()), sessionId: 'x' }, ID, 'session-1');
    expect(reply).toEqual({ kind: 'terminal', result: { kind: 'validated', result: { kind: 'failedUnverified', result: terminalRows.startFailed() } } });
    const bad = validateStartReply(terminalReply(terminalRecord({ epoch: null })), ID, 'session-1');
    expect(bad?.kind === 'terminal' && bad.result.kind).toBe('localFailedUnverified');
  });
});

describe('validateTruthMessage', () => {
  it.each([
    ['firstPacket', firstPacket({ silent: true }), { kind: 'firstPacket', epoch: 7, silent: true }],
    ['firstPacket on macOS', firstPacket({ platform: 'macos' }), { kind: 'firstPacket', epoch: 7, silent: false }],
    ['firstPacket without silent', { ...firstPacket(), silent: undefined }, null],
    ['firstPacket with epoch 0', firstPacket({ epoch: 0 }), null],
    ['lost on Windows', lostMessage({ reason: 'endpointChanged' }), { kind: 'lost', epoch: 7, reason: 'endpointChanged' }],
    ['lost on Windows for an unknown reason', lostMessage({ reason: 'unknown' }), null],
    ['lost on Windows for a failed probe', lostMessage({ reason: 'probeFailed' }), null],
    ['lost on macOS, unknown', lostMessage({ platform: 'macos', reason: 'unknown' }), { kind: 'lost', epoch: 7, reason: 'unknown' }],
    ['lost on macOS, workerExited', lostMessage({ platform: 'macos', reason: 'workerExited' }), null],
    ['another request', firstPacket({ captureRequestId: 'req-2' }), null],
  ])('%s', (_name, raw, expected) => {
    expect(validateTruthMessage(raw, ID)).toEqual(expected);
  });
});

describe('validateStopReply', () => {
  const clean = terminalRecord();
  it.each([
    ['terminal of the expected epoch', terminalReply(clean), 7, 'terminal'],
    ['terminal of another epoch', terminalReply(terminalRecord({ epoch: 8 })), 7, null],
    ['terminal of any epoch when none is expected', terminalReply(terminalRecord({ epoch: 8 })), null, 'terminal'],
    ['an invalid terminal whatever the epoch', terminalReply(terminalRecord({ epoch: null })), 7, 'terminal'],
    ['stale with epoch null, one expected', staleStopReply({ epoch: null }), 7, null],
    ['stale with epoch null, none expected', staleStopReply({ epoch: null }), null, 'stale'],
    ['stale with the expected epoch', staleStopReply({ epoch: 7, reason: 'retired' }), 7, 'stale'],
    ['stale with another epoch', staleStopReply({ epoch: 8 }), 7, null],
    ['stale for an unknown reason', staleStopReply({ reason: 'gone' as never }), null, null],
    ['another request', staleStopReply({ captureRequestId: 'req-2' }), null, null],
  ])('%s', (_name, raw, expectedEpoch, kind) => {
    const reply = validateStopReply(raw, ID, expectedEpoch);
    expect(reply?.kind ?? null).toBe(kind);
  });
});

describe('validateSuccessorReply', () => {
  it.each([
    ['retired', successorReply('retired'), { kind: 'retired' }],
    ['ambiguous', successorReply('ambiguous', { detail: 'a native capture owner is still live' }), { kind: 'ambiguous', detail: 'a native capture owner is still live' }],
    ['ambiguous without detail', { ...successorReply('ambiguous'), detail: ' ' }, null],
    ['another epoch', successorReply('retired', { epoch: 8 }), null],
    ['another session', successorReply('retired', { sessionId: 'x' }), null],
    ['an unknown kind', { ...successorReply('retired'), kind: 'done' }, null],
  ])('%s', (_name, raw, expected) => {
    expect(validateSuccessorReply(raw, ID, 'session-1', 7)).toEqual(expected);
  });
});
