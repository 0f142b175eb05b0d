import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ArtifactDisposition, MicCaptureResolution } from '../../src/native';
import { micResolution, terminalRecord } from '../../src/native/fixtures';
import {
  MIC_RESOLUTION_TIMEOUT_DETAIL,
  MIC_RESOLUTION_TIMEOUT_ERROR,
  unverifiedMicResolution,
} from '../../src/session';
import { useRecordingSession } from '../../src/session/useRecordingSession';
import { makeLocalFailureTerminal, type TerminalOutcome } from '../../src/system-audio/validation';

function setup() {
  let n = 0;
  let t = 0;
  return renderHook(() =>
    useRecordingSession(
      () => `uuid-${++n}`,
      () => new Date(Date.UTC(2026, 0, 1, 0, 0, t++)).toISOString(),
    ),
  );
}

const cleanTab: TerminalOutcome = { kind: 'validated', result: { kind: 'clean', result: terminalRecord() } };
const failedTab = makeLocalFailureTerminal('req-1', 'windows', 'capture could not start');
const keptMic = micResolution();
const breached = (() => {
  const r = micResolution();
  const d = r.disposition as Extract<ArtifactDisposition, { kind: 'kept' }>;
  return { ...r, disposition: { ...d, integrity: { ...d.integrity!, breached: true } } } as MicCaptureResolution;
})();
const provisional: MicCaptureResolution = { path: null, duration_secs: 0, bytes_written: 0, error: 'recording still resolving', disposition: { kind: 'provisional' } };
const failedMic: MicCaptureResolution = { path: null, duration_secs: 0, bytes_written: 0, error: 'x', disposition: { kind: 'failedUnverified', detail: 'x', retention: null } };
const noDisposition: MicCaptureResolution = { path: null, duration_secs: 0, bytes_written: 0, error: 'start failed' };

type Hook = ReturnType<typeof setup>;
const op = <T,>(hook: Hook, fn: (s: Hook['result']['current']) => T): T => {
  let out!: T;
  act(() => {
    out = fn(hook.result.current);
  });
  return out;
};

describe('registration', () => {
  it('tab then mic in the same turn share one session; startedAt is the first registration', () => {
    const hook = setup();
    const ids = op(hook, (s) => [s.registerStreamStart('tab'), s.registerStreamStart('mic')]);
    expect(ids).toEqual(['uuid-1', 'uuid-1']);
    expect(hook.result.current).toMatchObject({
      sessionId: 'uuid-1',
      startedAt: '2026-01-01T00:00:00.000Z',
      phase: 'recording',
      tabParticipation: 'participating',
      micParticipation: 'participating',
      micCoverage: 'pending',
    });
    op(hook, (s) => s.registerStreamResult('tab', cleanTab));
    expect(hook.result.current.phase).toBe('recording');
  });

  it('after beginStop nothing registers, the session is no longer current and a second stop is refused', () => {
    const hook = setup();
    op(hook, (s) => s.registerStreamStart('tab'));
    expect(op(hook, (s) => s.beginStop('sessionLimit'))).toBe(true);
    expect(op(hook, (s) => s.registerStreamStart('mic'))).toBeNull();
    expect(op(hook, (s) => s.isSessionCurrent('uuid-1'))).toBe(false);
    expect(op(hook, (s) => s.beginStop())).toBe(false);
    expect(hook.result.current).toMatchObject({ isTerminating: true, stopReason: 'sessionLimit' });
  });

  it('beginStop refuses while idle', () => {
    const hook = setup();
    expect(op(hook, (s) => s.beginStop())).toBe(false);
  });

  it('after reset the next registration makes a new session', () => {
    const hook = setup();
    op(hook, (s) => s.registerStreamStart('tab'));
    op(hook, (s) => s.reset());
    expect(hook.result.current.phase).toBe('idle');
    expect(op(hook, (s) => s.registerStreamStart('tab'))).toBe('uuid-2');
    expect(hook.result.current.startedAt).toBe('2026-01-01T00:00:01.000Z');
  });
});

describe('phase', () => {
  it('with only the tab attempted, its result moves to metadata without a stop', () => {
    const hook = setup();
    op(hook, (s) => s.registerStreamStart('tab'));
    op(hook, (s) => s.registerStreamResult('tab', failedTab));
    expect(hook.result.current).toMatchObject({ phase: 'metadata', tabParticipation: 'unavailable' });
    expect(op(hook, (s) => s.registerStreamStart('mic'))).toBeNull();
  });

  it('a provisional microphone result keeps recording; the next settled one moves on', () => {
    const hook = setup();
    op(hook, (s) => [s.registerStreamStart('tab'), s.registerStreamStart('mic')]);
    op(hook, (s) => s.registerStreamResult('tab', cleanTab));
    op(hook, (s) => s.registerStreamResult('mic', provisional));
    expect(hook.result.current).toMatchObject({ phase: 'recording', micCoverage: 'pending' });
    op(hook, (s) => s.registerStreamResult('mic', keptMic));
    expect(hook.result.current).toMatchObject({ phase: 'metadata', micCoverage: 'clean' });
  });

  it('a microphone result without a disposition counts as settled and failed', () => {
    const hook = setup();
    op(hook, (s) => s.registerStreamStart('mic'));
    op(hook, (s) => s.registerStreamResult('mic', noDisposition));
    expect(hook.result.current).toMatchObject({ phase: 'metadata', micCoverage: 'failed' });
  });

  it('muting the microphone while the tab has its result ends the recording phase', () => {
    const hook = setup();
    op(hook, (s) => [s.registerStreamStart('tab'), s.registerStreamStart('mic')]);
    op(hook, (s) => s.registerStreamResult('tab', cleanTab));
    op(hook, (s) => s.deregisterStream('mic'));
    expect(hook.result.current).toMatchObject({ phase: 'metadata', micParticipation: 'muted', micResult: null });
  });

  it('a result for a stream never started is held but not waited for', () => {
    const hook = setup();
    op(hook, (s) => s.registerStreamStart('tab'));
    op(hook, (s) => s.registerStreamResult('mic', provisional));
    expect(hook.result.current.micResult).toEqual(provisional);
    op(hook, (s) => s.registerStreamResult('tab', cleanTab));
    expect(hook.result.current.phase).toBe('metadata');
  });
});

describe('microphone coverage', () => {
  it.each([
    ['a breached kept result', (s: Hook['result']['current']) => s.registerStreamResult('mic', breached)],
    ['a disconnect', (s: Hook['result']['current']) => s.markMicDisconnected()],
  ])('%s makes it degraded', (_name, fn) => {
    const hook = setup();
    op(hook, (s) => s.registerStreamStart('mic'));
    op(hook, fn);
    expect(hook.result.current.micCoverage).toBe('degraded');
  });
});

describe('recovery claims', () => {
  function recording() {
    const hook = setup();
    op(hook, (s) => [s.registerStreamStart('tab'), s.registerStreamStart('mic')]);
    const claim = op(hook, (s) => s.registerMicRecoveryStart());
    expect(claim).not.toBeNull();
    return { hook, claim: claim! };
  }

  it.each([
    ['beginStop', (s: Hook['result']['current']) => void s.beginStop()],
    ['reset', (s: Hook['result']['current']) => s.reset()],
    ['a deregistration of the microphone', (s: Hook['result']['current']) => s.deregisterStream('mic', 'retired')],
    ['a plain registration of the microphone', (s: Hook['result']['current']) => void s.registerStreamStart('mic')],
  ])('a claim stops being current after %s', (_name, fn) => {
    const { hook, claim } = recording();
    expect(op(hook, (s) => s.isMicRecoveryCurrent(claim))).toBe(true);
    op(hook, fn);
    expect(op(hook, (s) => s.isMicRecoveryCurrent(claim))).toBe(false);
  });

  it('one claim at a time; released, it is no longer current and a new one may be taken', () => {
    const { hook, claim } = recording();
    expect(op(hook, (s) => s.registerMicRecoveryStart())).toBeNull();
    op(hook, (s) => s.releaseMicRecovery(claim));
    expect(op(hook, (s) => s.isMicRecoveryCurrent(claim))).toBe(false);
    const next = op(hook, (s) => s.registerMicRecoveryStart());
    expect(next?.generation).toBeGreaterThan(claim.generation);
  });

  it('a recovery registration keeps the claim but clears the held microphone result', () => {
    const { hook, claim } = recording();
    op(hook, (s) => s.registerStreamResult('mic', provisional));
    expect(op(hook, (s) => s.registerStreamStart('mic', { fromRecovery: true }))).toBe('uuid-1');
    expect(op(hook, (s) => s.isMicRecoveryCurrent(claim))).toBe(true);
    expect(hook.result.current.micResult).toBeNull();
  });

  it('a clean first segment and a failed recovery segment leave the coverage degraded, not failed', () => {
    const { hook, claim } = recording();
    op(hook, (s) => s.registerStreamResult('mic', keptMic));
    op(hook, (s) => s.registerStreamStart('mic', { fromRecovery: true }));
    op(hook, (s) => s.registerStreamResult('mic', failedMic));
    op(hook, (s) => s.deregisterStream('mic', 'retired'));
    op(hook, (s) => s.releaseMicRecovery(claim));
    expect(hook.result.current).toMatchObject({ micCoverage: 'degraded', micParticipation: 'retired' });
  });

  it('the generation keeps increasing across a reset', () => {
    const { hook, claim } = recording();
    op(hook, (s) => s.reset());
    op(hook, (s) => [s.registerStreamStart('tab'), s.registerStreamStart('mic')]);
    const next = op(hook, (s) => s.registerMicRecoveryStart());
    expect(next!.generation).toBeGreaterThan(claim.generation);
    expect(next!.sessionId).toBe('uuid-2');
  });

  it('is refused while the microphone is muted', () => {
    const hook = setup();
    op(hook, (s) => [s.registerStreamStart('tab'), s.registerStreamStart('mic')]);
    op(hook, (s) => s.deregisterStream('mic'));
    expect(op(hook, (s) => s.registerMicRecoveryStart())).toBeNull();
  });
});

describe('a microphone stop that gave up polling', () => {
  const timedOut = unverifiedMicResolution(MIC_RESOLUTION_TIMEOUT_DETAIL, MIC_RESOLUTION_TIMEOUT_ERROR);
  const nativeFailure = unverifiedMicResolution('resolution timed out elsewhere', 'x');

  it.each<[string, MicCaptureResolution[], string]>([
    ['the stand-in alone leaves the coverage pending', [timedOut], 'pending'],
    ['the real kept outcome after it makes it clean', [timedOut, keptMic], 'clean'],
    ['a real failure after it makes it failed', [timedOut, failedMic], 'failed'],
    ['a breached outcome after it makes it degraded', [timedOut, breached], 'degraded'],
    ['a front-end failure of another detail still counts as failed', [nativeFailure], 'failed'],
  ])('%s', (_name, results, coverage) => {
    const hook = setup();
    op(hook, (s) => s.registerStreamStart('mic'));
    for (const r of results) op(hook, (s) => s.registerStreamResult('mic', r));
    expect(hook.result.current).toMatchObject({ micCoverage: coverage, phase: 'metadata' });
  });

  it('keeps the microphone in the session, so a recovery may still be claimed while recording', () => {
    const hook = setup();
    op(hook, (s) => [s.registerStreamStart('tab'), s.registerStreamStart('mic')]);
    op(hook, (s) => s.registerStreamResult('mic', timedOut));
    expect(hook.result.current.phase).toBe('recording');
    expect(op(hook, (s) => s.registerMicRecoveryStart())).not.toBeNull();
  });

  it('a clean first segment stays clean when the second times out', () => {
    const hook = setup();
    op(hook, (s) => s.registerStreamStart('mic'));
    op(hook, (s) => s.registerStreamResult('mic', keptMic));
    op(hook, (s) => s.registerStreamStart('mic'));
    op(hook, (s) => s.registerStreamResult('mic', timedOut));
    expect(hook.result.current.micCoverage).toBe('clean');
  });
});
