import { describe, expect, it } from 'vitest';
import { type AttemptFacts, startReplyStep, stopReplyStep } from '../../src/system-audio/attempt';
import { makeLocalFailureTerminal, type ValidStartReply, type ValidStopReply } from '../../src/system-audio/validation';

const facts = (over: Partial<AttemptFacts> = {}): AttemptFacts => ({
  epoch: null,
  stopRequested: false,
  cleanupOnly: false,
  startSettled: false,
  terminalId: null,
  refusedByNative: false,
  fromStoredRecord: false,
  current: true,
  ...over,
});

const local = makeLocalFailureTerminal('req-1', 'windows', 'x');
const noMatch = (epoch: number | null = null): ValidStopReply => ({ kind: 'stale', epoch, reason: 'noMatch' });

describe('a stop reply', () => {
  it.each<[string, Partial<AttemptFacts>, number | null, ValidStopReply | null, string]>([
    // The order in which the start reply and the epoch-less stop's answer arrive.
    ['noMatch to an epoch-less stop, the start reply still due', {}, null, noMatch(), 'awaitStartReply'],
    ['noMatch to an epoch-less stop after the live start reply bound the epoch', { epoch: 7, startSettled: true, stopRequested: true }, null, noMatch(), 'stopAgain'],
    ['noMatch to an epoch-less stop after a refusal', { epoch: null, startSettled: true, refusedByNative: true }, null, noMatch(), 'noMatch'],
    ['noMatch to the stop sent with the epoch', { epoch: 7, startSettled: true, stopRequested: true }, 7, noMatch(7), 'noMatch'],
    ['noMatch for cleanup of an attempt that never bound an epoch', { startSettled: true, cleanupOnly: true }, null, noMatch(), 'nothingToClean'],
    ['noMatch for cleanup resumed from a stored record', { startSettled: true, cleanupOnly: true, fromStoredRecord: true }, null, noMatch(), 'noMatch'],
    ['a terminal', { epoch: 7, startSettled: true }, 7, { kind: 'terminal', result: local }, 'acceptTerminal'],
    ['retired', { epoch: 7, startSettled: true }, 7, { kind: 'stale', epoch: 7, reason: 'retired' }, 'alreadyRetired'],
    ['restart required', { epoch: 7, startSettled: true }, 7, { kind: 'stale', epoch: 7, reason: 'restartRequired' }, 'restartRequired'],
    ['an unusable reply', { epoch: 7, startSettled: true }, 7, null, 'invalid'],
  ])('%s', (_name, over, sentEpoch, reply, expected) => {
    expect(stopReplyStep(facts(over), sentEpoch, reply).kind).toBe(expected);
  });
});

describe('a start reply', () => {
  const live = (kind: 'waiting' | 'recording' | 'legacyLive', epoch = 7): ValidStartReply => ({ kind, epoch });
  const rejected = (reason: 'busy' | 'processLockUnavailable' | 'quarantineExhausted', restartRequired: boolean): ValidStartReply => ({
    kind: 'rejected',
    reason,
    restartRequired,
  });

  it.each<[string, Partial<AttemptFacts>, ValidStartReply | null, boolean, object]>([
    ['live, waiting', {}, live('waiting'), true, { kind: 'live', epoch: 7, admission: 'waiting', stop: false }],
    ['live after a stop was asked for', { stopRequested: true }, live('recording'), true, { kind: 'live', epoch: 7, stop: true }],
    ['live of another epoch than a truth message bound', { epoch: 6 }, live('recording'), true, { kind: 'ignore' }],
    ['live after the attempt stopped being current', { current: false }, live('recording'), true, { kind: 'releaseLive', epoch: 7 }],
    ['live of another epoch after the attempt stopped being current', { current: false, epoch: 6 }, live('recording'), true, { kind: 'ignore' }],
    ['a terminal', {}, { kind: 'terminal', result: local }, true, { kind: 'acceptTerminal' }],
    ['anything once settled, unless cleaning up', { terminalId: 't' }, live('recording'), true, { kind: 'ignore' }],
    ['a process-lock refusal', {}, rejected('processLockUnavailable', true), true, { kind: 'lockUnavailable' }],
    ['an exhausted quarantine', {}, rejected('quarantineExhausted', true), true, { kind: 'quarantine' }],
    ['a refusal after a stop', { stopRequested: true }, rejected('busy', false), true, { kind: 'stoppedBeforeAdmission' }],
    ['a refusal', {}, rejected('busy', false), true, { kind: 'failedStart' }],
    ['a refusal after the attempt stopped being current', { current: false }, rejected('busy', false), true, { kind: 'dropRefused' }],
    ['an unusable reply naming the attempt', {}, null, true, { kind: 'cleanupNamed', settle: true }],
    ['an unusable reply naming the attempt, no longer current', { current: false }, null, true, { kind: 'cleanupNamed', settle: false }],
    ['an unusable reply naming nothing', {}, null, false, { kind: 'failedStart' }],
    ['an unusable reply naming nothing, no longer current', { current: false }, null, false, { kind: 'ignore' }],
  ])('%s', (_name, over, reply, namesThis, expected) => {
    expect(startReplyStep(facts(over), reply, namesThis)).toMatchObject(expected);
  });
});
