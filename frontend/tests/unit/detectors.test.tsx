import { act, renderHook } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  judgeSystemStart,
  useMicSilenceDetector,
  useSystemSilenceDetector,
  useSystemStartDetector,
} from '../../src/detectors';
import { useLevelChannels } from '../../src/levels';
import type { AudioLevelMessage, LossReason } from '../../src/native';
import { levelMessage } from '../../src/native/fixtures';
import type { SystemTruth } from '../../src/system-audio';
import type { FakeChannel } from '../fakes/native';

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
});

afterEach(() => {
  vi.useRealTimers();
});

const STEP = 50;

/** Message segments: from `from` up to (not including) `to`, one message every `every`
 *  ms, at offsets of 50 ms so that no message shares its instant with a poll. */
interface Segment {
  from: number;
  to: number;
  peak: number;
  every?: number;
}

function schedule(send: (m: AudioLevelMessage) => void, segments: Segment[]) {
  for (const s of segments) {
    for (let t = s.from + 50; t < s.to; t += s.every ?? 100) {
      setTimeout(() => send(levelMessage('mic', s.peak / 2, s.peak)), t);
    }
  }
}

/** Advances the clock to `until`, noting each change of the observed value. */
function run<T>(read: () => T, until: number): { at: number; value: T }[] {
  const changes: { at: number; value: T }[] = [{ at: Date.now(), value: read() }];
  while (Date.now() < until) {
    act(() => {
      vi.advanceTimersByTime(STEP);
    });
    const value = read();
    if (value !== changes[changes.length - 1].value) changes.push({ at: Date.now(), value });
  }
  return changes;
}

function micSilence(initial = { enabled: true, capturing: true }, strict = false) {
  const hook = renderHook(
    (p: { enabled: boolean; capturing: boolean }) => {
      const levels = useLevelChannels();
      const silent = useMicSilenceDetector({ ...p, micEvidenceRef: levels.micEvidenceRef });
      return { levels, silent };
    },
    { initialProps: initial, wrapper: strict ? StrictMode : undefined },
  );
  const channel = hook.result.current.levels.createMicChannel() as unknown as FakeChannel<AudioLevelMessage>;
  return { hook, channel, silent: () => hook.result.current.silent };
}

describe('useMicSilenceDetector: message timelines', () => {
  it.each<[string, Segment[], number, { at: number; value: boolean }[]]>([
    ['steady zeros rise on the first poll 10 s after the first silent poll', [{ from: 0, to: 15_000, peak: 0 }], 15_000, [
      { at: 0, value: false },
      { at: 10_500, value: true },
    ]],
    ['a 2.5 s pause restarts the streak, so the flag rises 10 s after the pause', [
      { from: 0, to: 4_000, peak: 0 },
      { from: 6_500, to: 20_000, peak: 0 },
    ], 20_000, [
      { at: 0, value: false },
      { at: 17_000, value: true },
    ]],
    ['a pause of under 2 s keeps the streak', [
      { from: 0, to: 4_000, peak: 0 },
      { from: 5_500, to: 12_000, peak: 0 },
    ], 12_000, [
      { at: 0, value: false },
      { at: 10_500, value: true },
    ]],
    ['no messages at all never rise', [], 30_000, [{ at: 0, value: false }]],
    ['sparse zeros, one every 3 s, never rise', [{ from: 0, to: 40_000, peak: 0, every: 3_000 }], 40_000, [
      { at: 0, value: false },
    ]],
    ['one message with signal lowers the flag, and the streak starts again after it', [
      { from: 0, to: 12_000, peak: 0 },
      { from: 12_000, to: 12_100, peak: 0.0001 },
      { from: 12_100, to: 30_000, peak: 0 },
    ], 30_000, [
      { at: 0, value: false },
      { at: 10_500, value: true },
      { at: 12_500, value: false },
      { at: 23_000, value: true },
    ]],
    ['speech never rises', [{ from: 0, to: 20_000, peak: 0.3 }], 20_000, [{ at: 0, value: false }]],
  ])('%s', (_name, segments, until, expected) => {
    const { channel, silent } = micSilence();
    schedule((m) => channel.send(m), segments);
    expect(run(silent, until)).toEqual(expected);
  });

  it('disabling lowers a raised flag at once and drops the baseline', () => {
    const { hook, channel, silent } = micSilence();
    schedule((m) => channel.send(m), [{ from: 0, to: 30_000, peak: 0 }]);
    run(silent, 11_000);
    expect(silent()).toBe(true);
    hook.rerender({ enabled: false, capturing: true });
    expect(silent()).toBe(false);
    hook.rerender({ enabled: true, capturing: true });
    // A fresh streak: 10 s from the first poll after re-enabling.
    expect(run(silent, 30_000)).toEqual([
      { at: 11_000, value: false },
      { at: 21_500, value: true },
    ]);
  });

  it('leaving "capturing" keeps clearing the streak and leaves a raised flag up', () => {
    const { hook, channel, silent } = micSilence();
    schedule((m) => channel.send(m), [{ from: 0, to: 40_000, peak: 0 }]);
    run(silent, 11_000);
    hook.rerender({ enabled: true, capturing: false });
    expect(run(silent, 25_000)).toEqual([{ at: 11_000, value: true }]);
    // Back to capturing with the flag still up: it stays up while the zeros go on.
    hook.rerender({ enabled: true, capturing: true });
    expect(run(silent, 40_000)).toEqual([{ at: 25_000, value: true }]);
  });

  it('a restarted observation window ends the streak but does not lower the flag', () => {
    const { hook, channel, silent } = micSilence();
    schedule((m) => channel.send(m), [{ from: 0, to: 30_000, peak: 0 }]);
    run(silent, 6_000);
    act(() => hook.result.current.levels.resetMicObservationWindow());
    // The streak starts again: 10 s from the first poll of the new window.
    expect(run(silent, 17_000)).toEqual([
      { at: 6_000, value: false },
      { at: 16_500, value: true },
    ]);
    act(() => hook.result.current.levels.resetMicObservationWindow());
    expect(run(silent, 20_000)).toEqual([{ at: 17_000, value: true }]);
  });

  it('runs one poll under StrictMode', () => {
    const { channel, silent } = micSilence({ enabled: true, capturing: true }, true);
    schedule((m) => channel.send(m), [{ from: 0, to: 12_000, peak: 0 }]);
    expect(run(silent, 12_000)).toEqual([
      { at: 0, value: false },
      { at: 10_500, value: true },
    ]);
    expect(vi.getTimerCount()).toBe(1);
  });
});

const truth = (over: Partial<SystemTruth> = {}): SystemTruth => ({
  captureRequestId: 'req-1',
  generation: 1,
  epoch: 7,
  platform: 'windows',
  admission: 'recording',
  firstPacket: { silent: false },
  loss: null,
  terminal: null,
  ...over,
});

function systemSilence(initial: SystemTruth | null) {
  return renderHook(
    (p: { truth: SystemTruth | null }) => {
      const levels = useLevelChannels();
      const detector = useSystemSilenceDetector({ systemLevelRef: levels.systemLevelRef, systemTruth: p.truth });
      return { levels, detector };
    },
    { initialProps: { truth: initial } },
  );
}

describe('useSystemSilenceDetector', () => {
  it.each<[string, number, { at: number; value: boolean }[]]>([
    ['a level of 0.000999 for 60 s shows the warning', 0.000999, [
      { at: 0, value: false },
      { at: 61_000, value: true },
    ]],
    ['a level of exactly 0.001 counts as heard', 0.001, [{ at: 0, value: false }]],
    ['a level of 0 shows the warning', 0, [
      { at: 0, value: false },
      { at: 61_000, value: true },
    ]],
  ])('%s', (_name, level, expected) => {
    const hook = systemSilence(truth());
    const channel = hook.result.current.levels.createSystemChannel() as unknown as FakeChannel<AudioLevelMessage>;
    channel.send(levelMessage('system', level));
    expect(run(() => hook.result.current.detector.showWarning, 70_000)).toEqual(expected);
  });

  it('one audible sample means this attempt is never judged silent again', () => {
    const hook = systemSilence(truth());
    const channel = hook.result.current.levels.createSystemChannel() as unknown as FakeChannel<AudioLevelMessage>;
    channel.send(levelMessage('system', 0));
    run(() => hook.result.current.detector.showWarning, 30_000);
    channel.send(levelMessage('system', 0.2));
    run(() => hook.result.current.detector.showWarning, 31_000);
    channel.send(levelMessage('system', 0));
    expect(run(() => hook.result.current.detector.showWarning, 200_000)).toEqual([{ at: 31_000, value: false }]);
  });

  it('a dismissal hides the warning for the attempt; a new attempt starts afresh', () => {
    const hook = systemSilence(truth());
    hook.result.current.levels.createSystemChannel();
    run(() => hook.result.current.detector.showWarning, 61_000);
    expect(hook.result.current.detector.showWarning).toBe(true);
    act(() => hook.result.current.detector.dismiss());
    expect(run(() => hook.result.current.detector.showWarning, 200_000)).toEqual([{ at: 61_000, value: false }]);
    hook.rerender({ truth: truth({ captureRequestId: 'req-2' }) });
    expect(run(() => hook.result.current.detector.showWarning, 270_000)).toEqual([
      { at: 200_000, value: false },
      { at: 261_000, value: true },
    ]);
  });

  it('a new truth value of the same attempt keeps the silence start', () => {
    const hook = systemSilence(truth());
    run(() => hook.result.current.detector.showWarning, 30_000);
    hook.rerender({ truth: truth({ firstPacket: { silent: true } }) });
    expect(run(() => hook.result.current.detector.showWarning, 70_000)).toEqual([
      { at: 30_000, value: false },
      { at: 61_000, value: true },
    ]);
  });

  it.each<[string, Partial<SystemTruth> | null]>([
    ['no truth', null],
    ['macOS', { platform: 'macos' }],
    ['a legacy live admission', { admission: 'legacyLive' }],
    ['no first packet yet', { firstPacket: null }],
    ['a loss', { loss: { reason: 'endpointChanged' } }],
    ['a terminal', { terminal: { terminalId: 't', disposition: 'clean', lossReason: null } }],
  ])('is not judged with %s, and a showing warning falls', (_name, over) => {
    const hook = systemSilence(truth());
    run(() => hook.result.current.detector.showWarning, 61_000);
    expect(hook.result.current.detector.showWarning).toBe(true);
    hook.rerender({ truth: over === null ? null : truth(over) });
    expect(hook.result.current.detector.showWarning).toBe(false);
    expect(run(() => hook.result.current.detector.showWarning, 200_000)).toEqual([{ at: 61_000, value: false }]);
  });
});

describe('useSystemStartDetector', () => {
  const terminal = (lossReason: LossReason | null) => ({
    terminalId: 't',
    disposition: 'failedUnverified' as const,
    lossReason,
  });

  it.each<[string, SystemTruth | null, 'idle' | 'not_started' | 'died' | null]>([
    ['no truth', null, 'idle'],
    ['an endpoint change before the first packet', truth({ firstPacket: null, loss: { reason: 'endpointChanged' } }), 'not_started'],
    ['an endpoint change after it', truth({ loss: { reason: 'endpointChanged' } }), 'died'],
    ['a data discontinuity', truth({ loss: { reason: 'dataDiscontinuity' } }), 'idle'],
    ['a terminal stopped before start', truth({ firstPacket: null, terminal: terminal('stopBeforeStart') }), 'idle'],
    ['a terminal that failed to start', truth({ firstPacket: null, terminal: terminal('initFailed') }), 'not_started'],
    ['a clean terminal', truth({ firstPacket: null, terminal: terminal(null) }), 'idle'],
    ['a first packet', truth(), 'idle'],
    ['macOS with an unknown loss', truth({ platform: 'macos', firstPacket: null, loss: { reason: 'unknown' } }), 'died'],
    ['macOS legacy with an unknown terminal', truth({ platform: 'macos', admission: 'legacyLive', firstPacket: null, terminal: terminal('unknown') }), 'died'],
    ['Windows with an unknown loss before the first packet', truth({ firstPacket: null, loss: { reason: 'unknown' } }), 'not_started'],
    ['waiting for the first packet', truth({ firstPacket: null }), null],
    // Both reasons present: a fatal one in either place decides, whatever the other says.
    ['a discontinuity loss with a failed terminal', truth({ loss: { reason: 'dataDiscontinuity' }, terminal: terminal('endpointChanged') }), 'died'],
    ['a discontinuity loss with a terminal that never started', truth({ firstPacket: null, loss: { reason: 'dataDiscontinuity' }, terminal: terminal('initFailed') }), 'not_started'],
    ['a stop-before-start loss with a failed terminal', truth({ firstPacket: null, loss: { reason: 'stopBeforeStart' }, terminal: terminal('initFailed') }), 'not_started'],
    ['a fatal loss with a discontinuity terminal', truth({ loss: { reason: 'endpointChanged' }, terminal: terminal('dataDiscontinuity') }), 'died'],
    ['a stop-before-start loss with a discontinuity terminal', truth({ firstPacket: null, loss: { reason: 'stopBeforeStart' }, terminal: terminal('dataDiscontinuity') }), 'idle'],
  ])('%s', (_name, value, expected) => {
    expect(judgeSystemStart(value)).toBe(expected);
  });

  it('no first packet for 60 s gives "not_started"; a status change after 40 s restarts the 60 s', () => {
    const hook = renderHook((p: { truth: SystemTruth | null }) => useSystemStartDetector({ systemTruth: p.truth }), {
      initialProps: { truth: truth({ admission: null, firstPacket: null }) },
    });
    run(() => hook.result.current, 40_000);
    hook.rerender({ truth: truth({ admission: 'waiting', firstPacket: null }) });
    expect(run(() => hook.result.current, 120_000)).toEqual([
      { at: 40_000, value: 'idle' },
      { at: 100_000, value: 'not_started' },
    ]);
    hook.rerender({ truth: truth() });
    expect(hook.result.current).toBe('idle');
  });

  it('a first packet before the delay cancels it', () => {
    const hook = renderHook((p: { truth: SystemTruth | null }) => useSystemStartDetector({ systemTruth: p.truth }), {
      initialProps: { truth: truth({ firstPacket: null }) },
    });
    run(() => hook.result.current, 59_000);
    hook.rerender({ truth: truth() });
    expect(run(() => hook.result.current, 200_000)).toEqual([{ at: 59_000, value: 'idle' }]);
  });
});
