import { act, renderHook } from '@testing-library/react';
import { StrictMode, useEffect } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useLevelChannels } from '../../src/levels';
import {
  MIC_BUSY,
  MIC_COULD_NOT_START,
  MIC_MUTE_FAILED,
  MIC_RESTART_REQUIRED,
  MIC_UNAVAILABLE,
  type MicMuteOutcome,
  type MicStartOptions,
  type MicStartOutcome,
  useMicCapture,
} from '../../src/mic';
import type { MicCaptureResolution, MicStartResult } from '../../src/native';
import { micDevice, NativeMicSide } from '../../src/native/fixtures';
import { micCompletionNotice, useRecordingSession } from '../../src/session';
import { fakeNative, type FakeNative, resetFakeNative } from '../fakes/native';

let fake: FakeNative;
let native: NativeMicSide;

const flush = () =>
  act(async () => {
    for (let i = 0; i < 40; i++) await Promise.resolve();
  });

function mount(strict = false) {
  const hook = renderHook(() => ({ mic: useMicCapture(true), levels: useLevelChannels() }), {
    wrapper: strict ? StrictMode : undefined,
  });
  const mic = () => hook.result.current.mic;
  /** Begins a start without waiting for it. */
  const begin = (options?: MicStartOptions, sessionId = 's1') => {
    let out!: Promise<MicStartOutcome>;
    act(() => {
      out = mic().startMicCapture(sessionId, hook.result.current.levels.createMicChannel(), options);
    });
    return out;
  };
  const start = async (options?: MicStartOptions, sessionId = 's1') => {
    const out = begin(options, sessionId);
    await flush();
    return out;
  };
  const mute = (muted: boolean) => {
    let out!: Promise<MicMuteOutcome>;
    act(() => {
      out = mic().setMicCaptureMuted(muted);
    });
    return out;
  };
  /** A whole stop, resolution polls included (fake timers). */
  const stop = async (options?: { register?: boolean; epoch?: number }) => {
    let out!: Promise<void>;
    act(() => {
      out = mic().stopMicCapture(options);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(21 * 300);
    });
    await act(() => out);
  };
  return { hook, mic, begin, start, mute, stop };
}

const live = () => native.live();
const cmds = () => fake.calls.map((c) => c.cmd);
const after = (cmd: string, from: number) => fake.calls.slice(from).filter((c) => c.cmd === cmd);

beforeEach(async () => {
  vi.useFakeTimers();
  fake = fakeNative();
  native = new NativeMicSide([micDevice({ id: 'builtin', is_default: true })]).install(fake);
});

async function mounted(strict = false) {
  const h = mount(strict);
  await flush();
  return h;
}

describe('starting', () => {
  it('a start asks for permission, selects the device and goes live; the record carries the native epoch', async () => {
    const h = await mounted();
    const from = fake.calls.length;
    expect(await h.start()).toBe('started');
    expect(fake.calls.slice(from).map((c) => c.cmd)).toEqual([
      'request_mic_permission',
      'list_mic_devices',
      'select_mic_device',
      'start_mic_capture',
    ]);
    expect(Object.keys(fake.lastCall('start_mic_capture').args)).toEqual(['sessionId', 'onLevel']);
    expect(h.mic()).toMatchObject({ micCaptureState: 'capturing', micError: null, micLastResult: null });
    expect(live()).toMatchObject({ sessionId: 's1', epoch: 1, muted: false });
    expect(await h.mute(true)).toBe('applied');
    expect(fake.lastCall('set_mic_capture_muted').args).toEqual({ sessionId: 's1', epoch: 1, muted: true });
  });

  it('a muted intent goes with the start, and the record starts muted', async () => {
    const h = await mounted();
    act(() => h.mic().setMicMuteIntent(true));
    expect(await h.start({ confirmLive: true })).toBe('started');
    expect(fake.lastCall('start_mic_capture').args).toMatchObject({ sessionId: 's1', confirmLive: true, muted: true });
    expect(live()?.muted).toBe(true);
    expect(await h.mute(true)).toBe('applied');
    expect(fake.callsOf('set_mic_capture_muted')).toHaveLength(0);
  });

  it.each<[string, MicStartResult | null, string | null, string]>([
    ['refused for a restart', { kind: 'refused', reason: 'recorderRestartRequired' }, MIC_RESTART_REQUIRED, 'refused'],
    ['refused while busy', { kind: 'refused', reason: 'constructionBusy' }, MIC_BUSY, 'refused'],
    ['failedUnverified', { kind: 'failedUnverified', detail: 'microphone capture could not be confirmed' }, MIC_COULD_NOT_START, 'failedUnverified'],
    ['superseded', { kind: 'superseded' }, null, 'superseded'],
    ['stoppedBeforeStart', { kind: 'stoppedBeforeStart' }, null, 'stoppedBeforeStart'],
  ])('a reply %s fails the start with its text and detail', async (_name, reply, text, detail) => {
    const h = await mounted();
    fake.reply('start_mic_capture', reply);
    expect(await h.start()).toBe('failed');
    expect(h.mic()).toMatchObject({
      micCaptureState: 'idle',
      micError: text,
      micResolutionPendingSessionId: null,
      micLastResult: {
        path: null,
        duration_secs: 0,
        bytes_written: 0,
        error: text ?? detail,
        disposition: { kind: 'failedUnverified', detail, retention: null },
      },
    });
    expect(await h.mute(true)).toBe('idle');
  });

  it('a failed command shows its text with the detail "start error"', async () => {
    const h = await mounted();
    fake.fail('start_mic_capture', 'session_id must not be empty');
    expect(await h.start(undefined, '')).toBe('failed');
    expect(h.mic().micError).toBe('session_id must not be empty');
    expect(h.mic().micLastResult?.disposition).toEqual({ kind: 'failedUnverified', detail: 'start error', retention: null });
  });

  it('a recovery start that fails leaves the last result alone', async () => {
    const h = await mounted();
    await h.start();
    await h.stop();
    const result = h.mic().micLastResult;
    native.devices = [];
    const operation = h.mic().claimMicRecovery()!;
    expect(await h.start({ operation, confirmLive: true, registerFailure: false })).toBe('failed');
    expect(h.mic().micError).toBe(MIC_UNAVAILABLE);
    // The start cleared the last result as every start does; its failure wrote none.
    expect(result?.disposition?.kind).toBe('kept');
    expect(h.mic().micLastResult).toBeNull();
  });

  it('a second plain start refuses nothing on the front end: the native side answers "constructionBusy"', async () => {
    const h = await mounted();
    await h.start();
    expect(await h.start(undefined, 's2')).toBe('failed');
    expect(h.mic().micError).toBe(MIC_BUSY);
  });
});

describe('interleavings while the start is under way', () => {
  // Each row acts while `start_mic_capture` waits on the native side, then lets it run.
  it.each<{
    name: string;
    act: (h: ReturnType<typeof mount>) => Promise<unknown> | undefined;
    outcome: MicStartOutcome;
    actResult?: unknown;
    state: string;
    nativeLive: boolean;
    released?: Record<string, unknown>;
  }>([
    {
      name: 'a mute: the start applies it before "capturing" and the request answers "applied"',
      act: (h) => h.mute(true),
      outcome: 'started',
      actResult: 'applied',
      state: 'capturing',
      nativeLive: true,
    },
    {
      name: 'a mute and an unmute: nothing to apply',
      act: (h) => {
        void h.mute(true);
        return h.mute(false);
      },
      outcome: 'started',
      actResult: 'applied',
      state: 'capturing',
      nativeLive: true,
    },
    {
      name: 'a reset: the late "recording" is stopped with its session and epoch; the state stays reset',
      act: (h) => {
        act(() => h.mic().resetMicSession());
        return undefined;
      },
      outcome: 'failed',
      state: 'idle',
      nativeLive: false,
      released: { sessionId: 's1', epoch: 1 },
    },
    {
      name: 'an invalidation: the late "recording" is stopped, the state is left to the newer operation',
      act: (h) => {
        act(() => h.mic().invalidateMicCaptureOperations());
        return undefined;
      },
      outcome: 'failed',
      state: 'starting',
      nativeLive: false,
      released: { sessionId: 's1', epoch: 1 },
    },
    {
      name: 'a recovery claim: the plain start gives way',
      act: (h) => {
        act(() => void h.mic().claimMicRecovery());
        return undefined;
      },
      outcome: 'failed',
      state: 'starting',
      nativeLive: false,
      released: { sessionId: 's1', epoch: 1 },
    },
  ])('$name', async (row) => {
    const h = await mounted();
    const statesAtMute: string[] = [];
    const invoke = fake.invoke;
    fake.invoke = (cmd, args) => {
      if (cmd === 'set_mic_capture_muted') statesAtMute.push(h.mic().micCaptureState);
      return invoke(cmd, args);
    };
    const release = native.holdNext('start_mic_capture');
    const started = h.begin();
    await flush();
    expect(h.mic().micCaptureState).toBe('starting');
    const acted = row.act(h);
    await flush();
    const from = fake.calls.length;
    release();
    await flush();
    expect(await started).toBe(row.outcome);
    if (row.actResult !== undefined) expect(await acted).toBe(row.actResult);
    expect(h.mic().micCaptureState).toBe(row.state);
    expect(live() !== null).toBe(row.nativeLive);
    if (row.released) expect(after('stop_mic_capture', from).map((c) => c.args)).toEqual([row.released]);
    else expect(after('stop_mic_capture', from)).toEqual([]);
    if (row.actResult === 'applied') {
      expect(live()?.muted).toBe(fake.callsOf('set_mic_capture_muted').length > 0);
      // The start applied it itself, before it reported "capturing".
      expect(statesAtMute.every((state) => state === 'starting')).toBe(true);
    }
  });

  it('a user stop during the start: the stop collects "no recording", the late capture is released', async () => {
    const h = await mounted();
    const release = native.holdNext('start_mic_capture');
    const started = h.begin();
    await flush();
    act(() => h.mic().invalidateMicCaptureOperations());
    await h.stop();
    expect(h.mic()).toMatchObject({
      micCaptureState: 'idle',
      micLastResult: { disposition: { kind: 'stoppedBeforeStart' } },
      micError: 'no recording was in progress',
    });
    release();
    await flush();
    expect(await started).toBe('failed');
    expect(live()).toBeNull();
    expect(h.mic().micCaptureState).toBe('idle');
  });

  it('a mute that fails while the start applies it: the start answers "retained" and the stop collects the outcome', async () => {
    const h = await mounted();
    const release = native.holdNext('start_mic_capture');
    const started = h.begin();
    await flush();
    fake.fail('set_mic_capture_muted', 'microphone mute control failed: microphone callback did not drain for the mute change');
    const muted = h.mute(true);
    release();
    await flush();
    expect(await started).toBe('retained');
    expect(await muted).toBe('failedStopped');
    expect(h.mic()).toMatchObject({ micCaptureState: 'idle', micControlFailure: { muting: true, retired: true } });
    await h.stop();
    await flush();
    expect(h.mic().micLastResult?.disposition?.kind).toBe('kept');
  });
});

describe('mute control failures', () => {
  it.each<{ name: string; stopFails: boolean; muting: boolean; outcome: MicMuteOutcome; state: string; error: string | null }>([
    { name: 'a failed mute whose stop succeeds', stopFails: false, muting: true, outcome: 'failedStopped', state: 'idle', error: MIC_MUTE_FAILED },
    { name: 'a failed unmute whose stop succeeds', stopFails: false, muting: false, outcome: 'failedStopped', state: 'idle', error: MIC_MUTE_FAILED },
    { name: 'a failed mute whose stop fails too', stopFails: true, muting: true, outcome: 'failedUnknown', state: 'capturing', error: null },
  ])('$name', async (row) => {
    const h = await mounted();
    if (!row.muting) act(() => h.mic().setMicMuteIntent(true));
    await h.start();
    fake.fail('set_mic_capture_muted', 'microphone mute control failed: microphone callback did not drain for the mute change');
    if (row.stopFails) fake.fail('stop_mic_capture', 'bridge gone');
    const outcome = h.mute(row.muting);
    await flush();
    expect(await outcome).toBe(row.outcome);
    expect(h.mic()).toMatchObject({
      micCaptureState: row.state,
      micError: row.error,
      micControlFailure: { muting: row.muting, retired: !row.stopFails },
    });
    expect(live() !== null).toBe(row.stopFails);
    if (!row.stopFails) {
      // No controllable capture is left, but its outcome is owed.
      expect(await h.mute(true)).toBe('retained');
      native.install(fake);
      await h.stop();
      expect(h.mic().micLastResult?.disposition?.kind).toBe('kept');
      expect(await h.mute(true)).toBe('idle');
    }
  });

  it('after a control failure the next start is unmuted', async () => {
    const h = await mounted();
    await h.start();
    fake.fail('set_mic_capture_muted', 'microphone mute control failed: x');
    await h.mute(true);
    native.install(fake);
    await h.stop();
    expect(await h.start()).toBe('started');
    expect(fake.lastCall('start_mic_capture').args.muted).toBeUndefined();
  });

  it('a stop while the failure is handled makes the failed request "superseded"', async () => {
    const h = await mounted();
    await h.start();
    fake.fail('set_mic_capture_muted', 'microphone mute control failed: x');
    const release = native.holdNext('stop_mic_capture');
    const outcome = h.mute(true);
    await flush();
    act(() => void h.mic().cancelMicCapture());
    release();
    await flush();
    expect(await outcome).toBe('superseded');
    expect(h.mic().micControlFailure).toBeNull();
  });

  it('mute requests apply one after another and the last intent wins', async () => {
    const h = await mounted();
    await h.start();
    const release = native.holdNext('set_mic_capture_muted');
    const first = h.mute(true);
    await flush();
    const second = h.mute(false);
    const third = h.mute(true);
    release();
    await flush();
    expect([await first, await second, await third]).toEqual(['superseded', 'superseded', 'applied']);
    expect(fake.callsOf('set_mic_capture_muted').map((c) => c.args.muted)).toEqual([true]);
    expect(live()?.muted).toBe(true);
  });
});

describe('stopping and resolution', () => {
  it('a registered stop polls every 300 ms until settled and collects the outcome', async () => {
    native.pollsUntilSettled = 3;
    const h = await mounted();
    await h.start();
    const from = fake.calls.length;
    let stopped!: Promise<void>;
    act(() => {
      stopped = h.mic().stopMicCapture();
    });
    await flush();
    expect(h.mic()).toMatchObject({ micCaptureState: 'resolving', micResolutionPendingSessionId: 's1' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(299);
    });
    expect(after('get_mic_capture_resolution', from)).toHaveLength(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(after('get_mic_capture_resolution', from)).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(600);
    });
    await act(() => stopped);
    expect(after('get_mic_capture_resolution', from)).toHaveLength(3);
    expect(h.mic()).toMatchObject({ micCaptureState: 'idle', micResolutionPendingSessionId: null, micError: null });
    expect(h.mic().micLastResult?.disposition?.kind).toBe('kept');
    // Checked the device once before stopping; sent without an epoch.
    expect(fake.calls.slice(from, from + 2).map((c) => c.cmd)).toEqual(['list_mic_devices', 'stop_mic_capture']);
    expect(after('stop_mic_capture', from)[0].args).toEqual({ sessionId: 's1' });
  });

  it('still provisional after 20 polls: the time-out stand-in, with the session still pending', async () => {
    native.pollsUntilSettled = null;
    const h = await mounted();
    await h.start();
    const from = fake.calls.length;
    let stopped!: Promise<void>;
    act(() => {
      stopped = h.mic().stopMicCapture();
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20 * 300);
    });
    await act(() => stopped);
    expect(after('get_mic_capture_resolution', from)).toHaveLength(20);
    expect(h.mic()).toMatchObject({
      micCaptureState: 'idle',
      micError: 'The microphone recording could not be finalized.',
      micResolutionPendingSessionId: 's1',
      micLastResult: { disposition: { kind: 'failedUnverified', detail: 'resolution timed out', retention: null } },
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(after('get_mic_capture_resolution', from)).toHaveLength(20);
    native.settle('s1');
    await act(async () => {
      await h.mic().refreshMicResolution('s1');
    });
    expect(h.mic()).toMatchObject({ micError: null, micResolutionPendingSessionId: null });
    expect(h.mic().micLastResult?.disposition?.kind).toBe('kept');
  });

  it('a failed stop leaves the "stop error" stand-in and nothing pending', async () => {
    const h = await mounted();
    await h.start();
    fake.fail('stop_mic_capture', 'invalid args `sessionId` for command `stop_mic_capture`: x');
    await h.stop();
    expect(h.mic()).toMatchObject({
      micCaptureState: 'idle',
      micError: 'invalid args `sessionId` for command `stop_mic_capture`: x',
      micResolutionPendingSessionId: null,
      micLastResult: { disposition: { kind: 'failedUnverified', detail: 'stop error', retention: null } },
    });
  });

  it('a second registered stop while the first runs returns at once and sends nothing', async () => {
    const h = await mounted();
    await h.start();
    const release = native.holdNext('stop_mic_capture');
    const first = h.mic().stopMicCapture();
    await flush();
    const sent = fake.calls.length;
    await act(() => h.mic().stopMicCapture());
    expect(fake.calls.length).toBe(sent);
    expect(h.mic().claimMicRecovery()).toBeNull();
    expect(await h.start()).toBe('failed');
    release();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(21 * 300);
    });
    await act(() => first);
    expect(h.mic().micCaptureState).toBe('idle');
    expect(h.mic().claimMicRecovery()).not.toBeNull();
  });

  it('a stop with neither a marker nor a record sets "idle" and sends nothing', async () => {
    const h = await mounted();
    const sent = fake.calls.length;
    await h.stop();
    expect(fake.calls.length).toBe(sent);
    expect(h.mic().micCaptureState).toBe('idle');
  });

  it('a reset during a registered stop: the answer changes nothing', async () => {
    const h = await mounted();
    await h.start();
    const release = native.holdNext('stop_mic_capture');
    const stopped = h.mic().stopMicCapture();
    await flush();
    expect(h.mic().micCaptureState).toBe('stopping');
    act(() => h.mic().resetMicSession());
    release();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(21 * 300);
    });
    await act(() => stopped);
    expect(h.mic()).toMatchObject({ micCaptureState: 'idle', micLastResult: null, micError: null, micResolutionPendingSessionId: null });
    // The reset cleared the stop flag: a new session may start at once.
    expect(await h.start(undefined, 's2')).toBe('started');
  });

  it('an unregistered stop leaves the outcome owed: a mute answers "retained", a refresh collects it', async () => {
    const h = await mounted();
    await h.start();
    await h.stop({ register: false });
    expect(h.mic()).toMatchObject({ micCaptureState: 'idle', micLastResult: null });
    expect(live()).toBeNull();
    expect(await h.mute(true)).toBe('retained');
    await act(async () => {
      await h.mic().refreshMicResolution('s1');
    });
    expect(h.mic().micLastResult?.disposition?.kind).toBe('kept');
    expect(await h.mute(true)).toBe('idle');
  });

  it('a refresh answered after a reset returns null and changes nothing', async () => {
    const h = await mounted();
    await h.start();
    await h.stop({ register: false });
    const release = native.holdNext('get_mic_capture_resolution');
    let refreshed!: Promise<MicCaptureResolution | null>;
    act(() => {
      refreshed = h.mic().refreshMicResolution('s1');
    });
    act(() => h.mic().resetMicSession());
    release();
    await flush();
    expect(await refreshed).toBeNull();
    expect(h.mic().micLastResult).toBeNull();
  });

  it('cancel without a record sends a null session id; the native refusal gives null', async () => {
    const h = await mounted();
    let result: unknown = 'unset';
    await act(async () => {
      result = await h.mic().cancelMicCapture();
    });
    expect(fake.lastCall('cancel_mic_capture').args).toEqual({ sessionId: null });
    expect(result).toBeNull();
    await h.start();
    await act(async () => {
      result = await h.mic().cancelMicCapture();
    });
    expect(result).toEqual({ kind: 'deletionPending' });
    expect(await h.mute(true)).toBe('retained');
  });
});

describe('recovery claims', () => {
  it('one claim at a time; invalidation and reset drop it; only the claimed number releases it', async () => {
    const h = await mounted();
    const first = h.mic().claimMicRecovery();
    expect(first).not.toBeNull();
    expect(h.mic().claimMicRecovery()).toBeNull();
    act(() => h.mic().releaseMicRecovery(first! + 1));
    expect(h.mic().claimMicRecovery()).toBeNull();
    act(() => h.mic().releaseMicRecovery(first!));
    const second = h.mic().claimMicRecovery();
    act(() => h.mic().invalidateMicCaptureOperations());
    expect(await h.start({ operation: second! })).toBe('failed');
    expect(fake.callsOf('start_mic_capture')).toHaveLength(0);
    const third = h.mic().claimMicRecovery();
    expect(third).not.toBeNull();
    act(() => h.mic().resetMicSession());
    expect(h.mic().claimMicRecovery()).not.toBeNull();
  });

  it('the recovery sequence replaces a lost capture with a new one on the staged device', async () => {
    native.devices = [micDevice({ id: 'builtin', is_default: true }), micDevice({ id: 'usb' })];
    const h = await mounted();
    await h.start();
    const operation = h.mic().claimMicRecovery()!;
    act(() => {
      h.mic().stageMicDeviceForRecovery('usb');
      h.mic().resetMicDisconnected();
    });
    await h.stop({ register: false });
    expect(await h.start({ operation, confirmLive: true, registerFailure: false })).toBe('started');
    act(() => h.mic().releaseMicRecovery(operation));
    expect(fake.lastCall('select_mic_device').args).toEqual({ deviceId: 'usb' });
    expect(live()).toMatchObject({ sessionId: 's1', epoch: 2 });
  });
});

/** The App's result registration, as it feeds the coordinator. */
function useSessionWithMic() {
  const session = useRecordingSession(() => 'sess', () => '2026-01-01T00:00:00.000Z');
  const mic = useMicCapture(true);
  const levels = useLevelChannels();
  const { registerStreamResult } = session;
  useEffect(() => {
    if (mic.micLastResult !== null) registerStreamResult('mic', mic.micLastResult);
  }, [mic.micLastResult, registerStreamResult]);
  return { session, mic, levels };
}

describe('a recording slow to finalize', () => {
  it('ends as a good one once its real outcome arrives, not as an interrupted microphone', async () => {
    native.pollsUntilSettled = 25;
    const h = renderHook(() => useSessionWithMic());
    await flush();
    let sessionId!: string;
    act(() => {
      sessionId = h.result.current.session.registerStreamStart('mic')!;
    });
    await act(async () => {
      await h.result.current.mic.startMicCapture(sessionId, h.result.current.levels.createMicChannel());
    });
    act(() => {
      h.result.current.session.beginStop();
      h.result.current.mic.invalidateMicCaptureOperations();
    });
    let stopped!: Promise<void>;
    act(() => {
      stopped = h.result.current.mic.stopMicCapture();
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20 * 300);
    });
    await act(() => stopped);
    expect(h.result.current.mic.micResolutionPendingSessionId).toBe(sessionId);
    expect(h.result.current.session).toMatchObject({ phase: 'metadata', micCoverage: 'pending' });

    // The confirm view keeps asking; the outcome settles on the fifth request.
    for (let i = 0; i < 5; i++) {
      await act(async () => {
        await h.result.current.mic.refreshMicResolution(sessionId);
      });
    }
    const s = h.result.current.session;
    expect(s.micResult?.disposition?.kind).toBe('kept');
    expect(s.micCoverage).toBe('clean');
    expect(micCompletionNotice(s.micParticipation, s.micResult?.disposition ?? null, s.micCoverage)).toEqual({
      title: 'Session recorded',
      notice: null,
    });
  });
});

describe('StrictMode', () => {
  async function script(strict: boolean) {
    fake = resetFakeNative();
    native = new NativeMicSide([micDevice({ id: 'builtin', is_default: true })]).install(fake);
    const h = await mounted(strict);
    await h.start();
    await h.mute(true);
    const afterStart = native.snapshot();
    await h.stop();
    await flush();
    return {
      afterStart,
      afterStop: native.snapshot(),
      starts: fake.callsOf('start_mic_capture').length,
      stops: fake.callsOf('stop_mic_capture').length,
      mutes: fake.callsOf('set_mic_capture_muted').length,
      state: h.mic().micCaptureState,
    };
  }

  it('a start, a mute and a stop reach the same native state after a double mount', async () => {
    const single = await script(false);
    const double = await script(true);
    expect(double).toEqual(single);
    expect(single).toMatchObject({ starts: 1, stops: 1, mutes: 1, state: 'idle' });
  });

  it('a reset does not reach the native side', async () => {
    const h = await mounted(true);
    const sent = cmds().length;
    act(() => h.mic().resetMicSession());
    await flush();
    expect(cmds().length).toBe(sent);
  });
});
