import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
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
import { FakeChannel, fakeNative, type FakeNative } from '../fakes/native';

type HookModule = typeof import('../../src/system-audio/useSystemAudioCapture');
const KEY = 'velmoranth:f1:frontend-cleanup';
const MAX_EPOCH = Number.MAX_SAFE_INTEGER;

let clock = 1_000_000;
let ids: number;
let fake: FakeNative;

/** A fresh page: page-wide state starts over, localStorage stays. */
async function mountPage(enabled = false) {
  vi.resetModules();
  const { useSystemAudioCapture }: HookModule = await import('../../src/system-audio/useSystemAudioCapture');
  const deps = { now: () => clock, randomId: () => `req-${++ids}` };
  const hook = renderHook(() => useSystemAudioCapture(enabled, deps));
  await flush();
  return hook;
}

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

type Hook = Awaited<ReturnType<typeof mountPage>>;

function start(hook: Hook, sessionId = 'session-1') {
  let done!: Promise<void>;
  act(() => {
    done = hook.result.current.startCapture(sessionId, null);
  });
  return done;
}

const truthChannel = () => fake.channelOf('start_capture', 'onTruth') as FakeChannel;
const stopArgs = () => fake.callsOf('stop_capture').map((c) => c.args.args);
const diagnostics = (event: string) =>
  fake
    .callsOf('log_system_audio_diagnostic')
    .map((c) => c.args.event as Record<string, unknown>)
    .filter((e) => e.event === event);
const resultDetail = (hook: Hook) => {
  const outcome = hook.result.current.lastResult;
  if (!outcome) return null;
  return outcome.kind === 'validated' ? outcome.result.kind : outcome.result.detail;
};

beforeEach(() => {
  clock = 1_000_000;
  ids = 0;
  fake = fakeNative();
  fake.reply('log_system_audio_diagnostic', null);
  fake.reply('ack_terminal', null).reply('retire_terminal', null).reply('retire_invalid_terminal_delivery', null);
});

describe('starting', () => {
  it('a waiting reply, then the first packet, moves starting to capturing', async () => {
    fake.reply('start_capture', liveStartReply('waiting'));
    const hook = await mountPage();
    await start(hook);
    await flush();
    expect(hook.result.current.captureState).toBe('starting');
    expect(hook.result.current.systemTruth).toMatchObject({ epoch: 7, admission: 'waiting', firstPacket: null });
    act(() => truthChannel().send(firstPacket({ silent: true })));
    expect(hook.result.current.captureState).toBe('capturing');
    expect(hook.result.current.systemFirstPacketObserved).toBe(true);
    expect(hook.result.current.systemTruth?.firstPacket).toEqual({ silent: true });
    expect(diagnostics('start_invoke_decode')).toEqual([
      { event: 'start_invoke_decode', captureRequestId: 'req-1', outcome: 'waiting' },
    ]);
  });

  it('a first packet before the start reply binds the epoch; the reply then only records admission', async () => {
    fake.hold('start_capture');
    const hook = await mountPage();
    void start(hook);
    await flush();
    act(() => truthChannel().send(firstPacket()));
    expect(hook.result.current.systemTruth).toMatchObject({ epoch: 7, admission: null });
    await act(async () => fake.pending('start_capture')[0].resolve(liveStartReply('waiting')));
    await flush();
    expect(hook.result.current.systemTruth).toMatchObject({ epoch: 7, admission: 'waiting' });
    expect(hook.result.current.captureState).toBe('capturing');
  });

  it('a first packet after a loss does not count', async () => {
    fake.reply('start_capture', liveStartReply('waiting'));
    const hook = await mountPage();
    await start(hook);
    await flush();
    act(() => truthChannel().send(lostMessage({ reason: 'endpointChanged' })));
    act(() => truthChannel().send(firstPacket()));
    expect(hook.result.current.systemFirstPacketObserved).toBe(false);
    expect(hook.result.current.systemTruth?.loss).toEqual({ reason: 'endpointChanged' });
    expect(hook.result.current.captureState).toBe('starting');
  });

  it('a truth message of another request changes nothing', async () => {
    fake.reply('start_capture', liveStartReply('recording'));
    const hook = await mountPage();
    await start(hook);
    await flush();
    const before = hook.result.current;
    act(() => truthChannel().send(lostMessage({ captureRequestId: 'req-9' })));
    expect(hook.result.current).toBe(before);
    expect(fake.callsOf('stop_capture')).toHaveLength(0);
  });

  it('a start while the current attempt is unsettled only sets the error', async () => {
    fake.reply('start_capture', liveStartReply('recording'));
    const hook = await mountPage();
    await start(hook);
    await flush();
    await start(hook, 'session-2');
    expect(hook.result.current.error).toBe('System-audio start is already awaiting settlement.');
    expect(hook.result.current.captureState).toBe('capturing');
    expect(fake.callsOf('start_capture')).toHaveLength(1);
  });

  it.each([
    ['a rejection', rejectedStartReply(), 'invalid or rejected start', 'capture could not start'],
    ['a failed command', 'fail', 'background start task failed', 'background start task failed'],
  ])('%s settles a local failure', async (_name, reply, detail, error) => {
    if (reply === 'fail') fake.fail('start_capture', 'background start task failed');
    else fake.reply('start_capture', reply);
    const hook = await mountPage();
    await start(hook);
    await flush();
    expect(resultDetail(hook)).toBe(detail);
    expect(hook.result.current.error).toBe(error);
    expect(hook.result.current.captureState).toBe('idle');
    expect(fake.callsOf('retire_invalid_terminal_delivery')).toHaveLength(0);
  });

  it('a validated terminal start reply is acknowledged at once and retired later', async () => {
    fake.reply('start_capture', terminalReply(terminalRows.startFailed()));
    const hook = await mountPage();
    await start(hook);
    await flush();
    expect(resultDetail(hook)).toBe('failedUnverified');
    expect(fake.callsOf('ack_terminal')).toHaveLength(1);
    expect(fake.callsOf('retire_terminal')).toHaveLength(0);
    await act(() => hook.result.current.retireSessionTerminal());
    expect(fake.lastCall('retire_terminal').args).toEqual({
      captureRequestId: 'req-1',
      epoch: 7,
      terminalId: 'terminal:req-1:7',
      sessionId: 'session-1',
    });
  });
});

describe('stopping', () => {
  it('a stop during starting waits for the start reply, which stops again with its epoch', async () => {
    fake.hold('start_capture');
    fake.replySequence('stop_capture', [staleStopReply({ epoch: null }), terminalReply(terminalRecord())]);
    const hook = await mountPage();
    void start(hook);
    await flush();
    let stopped = false;
    act(() => {
      void hook.result.current.stopCapture().then(() => {
        stopped = true;
      });
    });
    await flush();
    expect(hook.result.current.captureState).toBe('stopping');
    expect(stopped).toBe(false);
    await act(async () => fake.pending('start_capture')[0].resolve(liveStartReply('waiting')));
    await flush();
    expect(stopArgs()).toEqual([
      { captureRequestId: 'req-1', epoch: null },
      { captureRequestId: 'req-1', epoch: 7 },
    ]);
    expect(stopped).toBe(true);
    expect(resultDetail(hook)).toBe('clean');
    expect(hook.result.current.error).toBeNull();
  });

  it('a rejected reply after a stop settles "stopped before native admission" with no error', async () => {
    fake.hold('start_capture').reply('stop_capture', staleStopReply());
    const hook = await mountPage();
    void start(hook);
    await flush();
    act(() => void hook.result.current.stopCapture());
    await flush();
    await act(async () => fake.pending('start_capture')[0].resolve(rejectedStartReply()));
    await flush();
    expect(resultDetail(hook)).toBe('stopped before native admission');
    expect(hook.result.current.error).toBeNull();
  });

  it('two stop calls share one completion', async () => {
    fake.reply('start_capture', liveStartReply('recording')).hold('stop_capture');
    const hook = await mountPage();
    await start(hook);
    await flush();
    const done: string[] = [];
    act(() => {
      void hook.result.current.stopCapture().then(() => done.push('first'));
      void hook.result.current.stopCapture().then(() => done.push('second'));
    });
    await flush();
    expect(fake.callsOf('stop_capture')).toHaveLength(1);
    await act(async () => fake.pending('stop_capture')[0].resolve(terminalReply(terminalRecord())));
    await flush();
    expect(done.sort()).toEqual(['first', 'second']);
  });

  it('the same terminal on the truth channel and in the stop reply is acknowledged once', async () => {
    fake.reply('start_capture', liveStartReply('recording')).hold('stop_capture');
    const hook = await mountPage();
    await start(hook);
    await flush();
    let stopped = false;
    act(() => {
      void hook.result.current.stopCapture().then(() => {
        stopped = true;
      });
    });
    await flush();
    act(() => truthChannel().send(terminalReply(terminalRecord())));
    await flush();
    await act(async () => fake.pending('stop_capture')[0].resolve(terminalReply(terminalRecord())));
    await flush();
    expect(fake.callsOf('ack_terminal')).toHaveLength(1);
    expect(stopped).toBe(true);
    expect(resultDetail(hook)).toBe('clean');
  });

  it('a second, different terminal for the attempt opens the invalid-stop window', async () => {
    vi.useFakeTimers();
    fake.reply('start_capture', liveStartReply('recording'));
    fake.reply('stop_capture', terminalReply(terminalRecord({ terminalId: 'terminal:req-1:7b' } as never)));
    const hook = await mountPage();
    await start(hook);
    await flush();
    act(() => truthChannel().send(terminalReply(terminalRecord())));
    await flush();
    act(() => void hook.result.current.stopCapture());
    await flush();
    expect(fake.callsOf('stop_capture')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(50));
    await flush();
    expect(fake.callsOf('stop_capture')).toHaveLength(2);
    expect(fake.callsOf('ack_terminal')).toHaveLength(1);
    expect(resultDetail(hook)).toBe('clean');
  });
});

describe('the invalid-stop window', () => {
  it('asks again every 50 ms for 3 s, then stores a cleanup record and refuses starts', async () => {
    vi.useFakeTimers();
    fake.reply('start_capture', liveStartReply('recording')).reply('stop_capture', { kind: 'bogus' });
    const hook = await mountPage();
    await start(hook);
    await flush();
    act(() => truthChannel().send({ captureRequestId: 'req-1', kind: 'bogus' }));
    await flush();
    expect(resultDetail(hook)).toBe('invalid truth event');
    for (let t = 0; t < 3_000; t += 50) {
      clock += 50;
      await act(async () => vi.advanceTimersByTime(50));
      await flush();
    }
    const stops = fake.callsOf('stop_capture').length;
    expect(stops).toBeGreaterThan(50);
    expect(hook.result.current.restartRequired).toBe(true);
    expect(hook.result.current.error).toBe('Restart Velmoranth to resolve system-audio cleanup.');
    expect(JSON.parse(localStorage.getItem(KEY) as string)).toEqual({
      captureRequestId: 'req-1',
      sessionId: 'session-1',
      nativeEpoch: 7,
      invalidStopDeadline: 1_003_000,
      lastInvalidStop: 'invalid stop response',
      state: 'restartRequired',
    });
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(fake.callsOf('stop_capture')).toHaveLength(stops);
    await start(hook, 'session-2');
    expect(fake.callsOf('start_capture')).toHaveLength(1);
    expect(diagnostics('start_blocked_frontend')).toEqual([
      { event: 'start_blocked_frontend', captureRequestId: 'req-2', reason: 'restart_required' },
    ]);
    expect(resultDetail(hook)).toBe('restart required while native cleanup remains unresolved');
  });
});

describe('reset', () => {
  it('while start_capture is outstanding: a late live reply stops the capture as cleanup-only and retires it', async () => {
    fake.hold('start_capture');
    fake.replySequence('stop_capture', [staleStopReply({ epoch: null }), terminalReply(terminalRecord())]);
    const hook = await mountPage();
    void start(hook);
    await flush();
    act(() => hook.result.current.reset());
    await flush();
    expect(stopArgs()).toEqual([{ captureRequestId: 'req-1', epoch: null }]);
    expect(fake.callsOf('ack_terminal')).toHaveLength(0);
    await act(async () => fake.pending('start_capture')[0].resolve(liveStartReply('recording')));
    await flush();
    expect(stopArgs()).toContainEqual({ captureRequestId: 'req-1', epoch: 7 });
    expect(fake.callsOf('ack_terminal')).toHaveLength(1);
    expect(fake.callsOf('retire_terminal')).toHaveLength(1);
    expect(hook.result.current).toMatchObject({ captureState: 'idle', lastResult: null, systemTruth: null, restartRequired: false });
  });

  it('after a refused start sends no cleanup stop and leaves starts allowed', async () => {
    vi.useFakeTimers();
    fake.replySequence('start_capture', [rejectedStartReply(), liveStartReply('recording', { captureRequestId: 'req-2' })]);
    fake.reply('stop_capture', staleStopReply());
    const hook = await mountPage();
    await start(hook);
    await flush();
    act(() => hook.result.current.reset());
    await flush();
    clock += 5_000;
    await act(async () => vi.advanceTimersByTime(5_000));
    await flush();
    expect(fake.callsOf('stop_capture')).toHaveLength(0);
    expect(localStorage.getItem(KEY)).toBeNull();
    await start(hook);
    await flush();
    expect(hook.result.current.captureState).toBe('capturing');
  });

  it('after a failed start_capture sends one cleanup stop, and its noMatch finishes the cleanup', async () => {
    vi.useFakeTimers();
    fake.fail('start_capture', 'system audio start task failed').reply('stop_capture', staleStopReply());
    const hook = await mountPage();
    await start(hook);
    await flush();
    act(() => hook.result.current.reset());
    await flush();
    clock += 5_000;
    await act(async () => vi.advanceTimersByTime(5_000));
    await flush();
    expect(stopArgs()).toEqual([{ captureRequestId: 'req-1', epoch: null }]);
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(hook.result.current.restartRequired).toBe(false);
    expect(hook.result.current.error).toBeNull();
  });

  it('while a resumed attempt is current leaves lastResult null', async () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ captureRequestId: 'old', sessionId: 's-old', nativeEpoch: 3, invalidStopDeadline: 5, lastInvalidStop: 'x', state: 'restartRequired' }),
    );
    fake.reply('reconcile_successor_cleanup', successorReply('ambiguous', { captureRequestId: 'old', sessionId: 's-old', epoch: 3 }));
    fake.reply('stop_capture', staleStopReply({ captureRequestId: 'old', epoch: 3 }));
    const hook = await mountPage();
    expect(hook.result.current.error).toBe('predecessor process lifetime lock remains held');
    act(() => hook.result.current.reset());
    await flush();
    expect(stopArgs()).toEqual([{ captureRequestId: 'old', epoch: 3 }]);
    expect(hook.result.current.lastResult).toBeNull();
    expect(hook.result.current.systemTruth).toBeNull();
    expect(hook.result.current.restartRequired).toBe(true);
    expect(JSON.parse(localStorage.getItem(KEY) as string)).toMatchObject({ captureRequestId: 'old', nativeEpoch: 3 });
  });
});

describe('acknowledgement and retirement', () => {
  it('a failed acknowledgement is repeated before the terminal is retired', async () => {
    fake.reply('start_capture', liveStartReply('recording')).reply('stop_capture', terminalReply(terminalRecord()));
    fake.reply('ack_terminal', (() => {
      let n = 0;
      return () => (n++ === 0 ? Promise.reject('terminal acknowledgement did not match') : null);
    })());
    const hook = await mountPage();
    await start(hook);
    await flush();
    await act(() => hook.result.current.stopCapture());
    expect(resultDetail(hook)).toBe('clean');
    await act(() => hook.result.current.retireSessionTerminal());
    expect(fake.calls.map((c) => c.cmd).filter((c) => c === 'ack_terminal' || c === 'retire_terminal')).toEqual([
      'ack_terminal',
      'ack_terminal',
      'retire_terminal',
    ]);
  });

  it('a retirement that fails reaches the caller and can be tried again', async () => {
    fake.reply('start_capture', liveStartReply('recording')).reply('stop_capture', terminalReply(terminalRecord()));
    fake.fail('retire_terminal', 'terminal retirement did not match');
    const hook = await mountPage();
    await start(hook);
    await flush();
    await act(() => hook.result.current.stopCapture());
    await act(() => expect(hook.result.current.retireSessionTerminal()).rejects.toBe('terminal retirement did not match'));
    fake.reply('retire_terminal', null);
    await act(() => hook.result.current.retireSessionTerminal());
    await act(() => hook.result.current.retireSessionTerminal());
    expect(fake.callsOf('retire_terminal')).toHaveLength(2);
    expect(fake.callsOf('ack_terminal')).toHaveLength(1);
  });

  it('a process-lock refusal blocks starts for this page only', async () => {
    fake.reply('start_capture', rejectedStartReply({ reason: 'processLockUnavailable', restartRequired: true }));
    const hook = await mountPage();
    await start(hook);
    await flush();
    expect(hook.result.current.error).toBe('Restart Velmoranth before retrying system audio.');
    expect(resultDetail(hook)).toBe('native process lifetime lock is unavailable');
    expect(localStorage.getItem(KEY)).toBeNull();
    await start(hook);
    expect(fake.callsOf('start_capture')).toHaveLength(1);
  });
});

describe('settlement checks', () => {
  it('a terminal of another epoch than the bound one is refused and the capture is stopped', async () => {
    fake.reply('start_capture', liveStartReply('waiting')).hold('stop_capture');
    const hook = await mountPage();
    await start(hook);
    await flush();
    act(() => truthChannel().send(terminalReply(terminalRecord({ epoch: 8 }))));
    await flush();
    expect(fake.callsOf('ack_terminal')).toHaveLength(0);
    expect(resultDetail(hook)).toBe('truth terminal did not match the retained epoch');
    expect(hook.result.current.error).toBe('truth terminal could not be confirmed');
    expect(stopArgs()).toEqual([{ captureRequestId: 'req-1', epoch: 7 }]);
  });

  it('with writes that fail, restart-required cleanup says so and still refuses starts in this page', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    fake.reply('start_capture', liveStartReply('recording')).reply('stop_capture', staleStopReply({ epoch: 7, reason: 'restartRequired' }));
    const hook = await mountPage();
    await start(hook);
    await flush();
    await act(() => hook.result.current.stopCapture());
    expect(hook.result.current.error).toBe('System-audio cleanup could not be persisted. Restart Velmoranth.');
    await start(hook);
    expect(fake.callsOf('start_capture')).toHaveLength(1);
  });

  it('a clear that does not take keeps starts refused and says so', async () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ captureRequestId: 'old', sessionId: 's-old', nativeEpoch: 3, invalidStopDeadline: 5, lastInvalidStop: 'x', state: 'restartRequired' }),
    );
    vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => undefined);
    fake.reply('reconcile_successor_cleanup', successorReply('retired', { captureRequestId: 'old', sessionId: 's-old', epoch: 3 }));
    const hook = await mountPage();
    expect(hook.result.current.restartRequired).toBe(true);
    expect(hook.result.current.error).toBe('System-audio cleanup could not be cleared. Restart Velmoranth.');
    expect(diagnostics('cleanup_record_clear_result')).toEqual([
      { event: 'cleanup_record_clear_result', captureRequestId: 'old', outcome: 'failed' },
    ]);
  });

  it('a reconciliation whose command fails keeps the record and says why', async () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ captureRequestId: 'old', sessionId: 's-old', nativeEpoch: 3, invalidStopDeadline: 5, lastInvalidStop: 'x', state: 'restartRequired' }),
    );
    fake.fail('reconcile_successor_cleanup', 'args could not be read');
    const hook = await mountPage();
    expect(hook.result.current.error).toBe('System-audio cleanup reconciliation failed: args could not be read');
    expect(diagnostics('successor_reconcile_result')).toEqual([
      { event: 'successor_reconcile_result', sequence: 1, captureRequestId: 'old', outcome: 'invoke_error' },
    ]);
    expect(localStorage.getItem(KEY)).not.toBeNull();
  });
});

describe('across a restart', () => {
  it('a record left by the earlier process is reconciled at launch and starts are allowed again', async () => {
    fake.reply('start_capture', liveStartReply('recording')).reply('stop_capture', staleStopReply({ epoch: 7, reason: 'restartRequired' }));
    const first = await mountPage();
    await start(first);
    await flush();
    await act(() => first.result.current.stopCapture());
    expect(first.result.current.restartRequired).toBe(true);
    first.unmount();

    fake.reply('reconcile_successor_cleanup', successorReply('retired'));
    const second = await mountPage();
    expect(fake.lastCall('reconcile_successor_cleanup').args).toEqual({
      args: { captureRequestId: 'req-1', sessionId: 'session-1', epoch: 7 },
    });
    expect(second.result.current.restartRequired).toBe(false);
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(diagnostics('successor_reconcile_result')).toEqual([
      { event: 'successor_reconcile_result', sequence: 1, captureRequestId: 'req-1', outcome: 'retired' },
    ]);
    expect(diagnostics('cleanup_record_clear_result')).toEqual([
      { event: 'cleanup_record_clear_result', captureRequestId: 'req-1', outcome: 'cleared' },
    ]);
    fake.reply('start_capture', liveStartReply('recording', { captureRequestId: 'req-2' }));
    await start(second);
    await flush();
    expect(second.result.current.captureState).toBe('capturing');
  });

  it('a restart in flight keeps the record for the next process', async () => {
    fake.reply('start_capture', liveStartReply('recording')).reply('stop_capture', staleStopReply({ epoch: 7, reason: 'restartRequired' }));
    fake.hold('restart_app');
    const hook = await mountPage();
    await start(hook);
    await flush();
    await act(() => hook.result.current.stopCapture());
    act(() => void hook.result.current.restartApp());
    fake.reply('stop_capture', terminalReply(terminalRecord()));
    act(() => hook.result.current.reset());
    await flush();
    expect(localStorage.getItem(KEY)).not.toBeNull();
  });

  it('a record without an epoch is cleared once the earlier instance has provably ended, deleting nothing', async () => {
    fake.reply('start_capture', rejectedStartReply({ reason: 'quarantineExhausted', restartRequired: true }));
    const first = await mountPage();
    await start(first);
    await flush();
    expect(JSON.parse(localStorage.getItem(KEY) as string)).toMatchObject({ nativeEpoch: null });
    first.unmount();

    fake.reply('reconcile_successor_cleanup', (args: Record<string, unknown>) => ({ kind: 'retired', ...(args.args as object) }));
    fake.reply('delete_session_files', null);
    const second = await mountPage();
    expect(fake.lastCall('reconcile_successor_cleanup').args).toEqual({
      args: { captureRequestId: 'req-1', sessionId: 'session-1', epoch: MAX_EPOCH },
    });
    expect(fake.callsOf('delete_session_files')).toHaveLength(0);
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(second.result.current.restartRequired).toBe(false);
    expect(diagnostics('successor_reconcile_requested').at(-1)).toEqual({
      event: 'successor_reconcile_requested',
      sequence: 1,
      captureRequestId: 'req-1',
      epoch: null,
    });
    expect(diagnostics('cleanup_record_clear_result').at(-1)).toMatchObject({ outcome: 'cleared' });
  });

  it('a record without an epoch stays while the earlier instance still holds the lock', async () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ captureRequestId: 'old', sessionId: 's-old', nativeEpoch: null, invalidStopDeadline: 5, lastInvalidStop: 'x', state: 'restartRequired' }),
    );
    fake.reply('reconcile_successor_cleanup', (args: Record<string, unknown>) => ({
      kind: 'ambiguous',
      ...(args.args as object),
      detail: 'predecessor process lifetime lock remains held',
    }));
    const hook = await mountPage();
    expect(fake.callsOf('delete_session_files')).toHaveLength(0);
    expect(localStorage.getItem(KEY)).not.toBeNull();
    expect(hook.result.current.restartRequired).toBe(true);
    expect(diagnostics('successor_reconcile_result').at(-1)).toMatchObject({ outcome: 'ambiguous' });

    // A reset stops the resumed attempt; this process knowing nothing of it proves nothing.
    fake.reply('stop_capture', staleStopReply({ captureRequestId: 'old' }));
    act(() => hook.result.current.reset());
    await flush();
    expect(stopArgs()).toEqual([{ captureRequestId: 'old', epoch: null }]);
    expect(JSON.parse(localStorage.getItem(KEY) as string)).toMatchObject({ captureRequestId: 'old', nativeEpoch: null });
    expect(hook.result.current.restartRequired).toBe(true);
  });

  it.each([
    ['malformed', JSON.stringify({ captureRequestId: 'old', sessionId: 's-old', nativeEpoch: 0, state: 'restartRequired' })],
    ['malformed, naming a path as its session', JSON.stringify({ captureRequestId: 'old', sessionId: '../x', nativeEpoch: null, state: 'restartRequired' })],
    ['unreadable', '{'],
  ])('a %s stored value is removed once the earlier instance has provably ended, trusting nothing in it', async (_name, stored) => {
    localStorage.setItem(KEY, stored);
    fake.reply('reconcile_successor_cleanup', (args: Record<string, unknown>) => ({ kind: 'retired', ...(args.args as object) }));
    fake.reply('delete_session_files', null);
    const hook = await mountPage();
    expect(fake.lastCall('reconcile_successor_cleanup').args).toEqual({
      args: { captureRequestId: 'unreadable-cleanup-record', sessionId: 'unreadable-cleanup-record', epoch: MAX_EPOCH },
    });
    expect(fake.callsOf('delete_session_files')).toHaveLength(0);
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(hook.result.current.restartRequired).toBe(false);
    expect(diagnostics('cleanup_record_clear_result').at(-1)).toMatchObject({ outcome: 'cleared' });
  });
});

describe('mounting', () => {
  it('reads and reports the stored record once, also when React builds the controller twice', async () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ captureRequestId: 'old', sessionId: 's-old', nativeEpoch: 3, invalidStopDeadline: 5, lastInvalidStop: 'x', state: 'restartRequired' }),
    );
    fake.reply('reconcile_successor_cleanup', successorReply('ambiguous', { captureRequestId: 'old', sessionId: 's-old', epoch: 3 }));
    const hook = await mountPage();
    expect(diagnostics('cleanup_record_loaded')).toEqual([{ event: 'cleanup_record_loaded', status: 'valid_epoch' }]);
    expect(fake.callsOf('reconcile_successor_cleanup')).toHaveLength(1);
    expect(hook.result.current.restartRequired).toBe(true);
  });
});

describe('permission checks', () => {
  it('check once when enabled and again on every window focus; a failure keeps the last answer', async () => {
    fake.reply('check_permission', { screen_recording: true, was_previously_granted: false });
    const hook = await mountPage(true);
    expect(hook.result.current.permissionLoading).toBe(false);
    expect(hook.result.current.permission).toEqual({ screen_recording: true, was_previously_granted: false });
    fake.fail('check_permission', 'denied');
    act(() => window.dispatchEvent(new Event('focus')));
    await flush();
    expect(fake.callsOf('check_permission')).toHaveLength(2);
    expect(hook.result.current.permission).toEqual({ screen_recording: true, was_previously_granted: false });
  });

  it('checks nothing while disabled', async () => {
    const hook = await mountPage(false);
    act(() => window.dispatchEvent(new Event('focus')));
    expect(fake.callsOf('check_permission')).toHaveLength(0);
    expect(hook.result.current.permissionLoading).toBe(true);
  });
});

describe('native work left', () => {
  type Controller = import('../../src/system-audio/controller').SystemAudioController;
  const argsOf = (args: Record<string, unknown>) => (args.args ?? args) as { captureRequestId: string; sessionId?: string };

  /** Mounts a page and hands back its controller too. */
  async function mountWithController() {
    vi.resetModules();
    const module = await import('../../src/system-audio/controller');
    const mounted: Controller[] = [];
    const resume = module.SystemAudioController.prototype.resumeStoredCleanup;
    vi.spyOn(module.SystemAudioController.prototype, 'resumeStoredCleanup').mockImplementation(function (this: Controller) {
      mounted.push(this);
      resume.call(this);
    });
    const { useSystemAudioCapture }: HookModule = await import('../../src/system-audio/useSystemAudioCapture');
    const deps = { now: () => clock, randomId: () => `req-${++ids}` };
    const hook = renderHook(() => useSystemAudioCapture(false, deps));
    await flush();
    return { hook, controller: () => mounted[0] };
  }

  function scriptNative() {
    fake.reply('start_capture', (args: Record<string, unknown>) =>
      liveStartReply('recording', { captureRequestId: argsOf(args).captureRequestId, sessionId: argsOf(args).sessionId }),
    );
    fake.reply('stop_capture', (args: Record<string, unknown>) =>
      terminalReply(terminalRecord({ captureRequestId: argsOf(args).captureRequestId })),
    );
  }

  const stop = (hook: Hook) => act(() => hook.result.current.stopCapture());
  const done = (hook: Hook) => act(() => hook.result.current.retireSessionTerminal().catch(() => undefined));
  const reset = async (hook: Hook) => {
    act(() => hook.result.current.reset());
    await flush();
  };

  it.each<[string, (hook: Hook, round: number) => Promise<void>]>([
    ['stopped, retired by Done, then reset', async (hook) => {
      await stop(hook);
      await done(hook);
      await reset(hook);
    }],
    ['reset while recording: the cleanup stop brings the terminal, which is retired', async (hook) => {
      await reset(hook);
    }],
    ['stopped and reset without Done: the cleanup stop brings the same terminal back', async (hook) => {
      await stop(hook);
      await reset(hook);
    }],
    ['Done whose retirement failed, then reset: the cleanup stop retires it', async (hook) => {
      await stop(hook);
      fake.fail('retire_terminal', 'terminal retirement did not match');
      await done(hook);
      fake.reply('retire_terminal', null);
      await reset(hook);
    }],
    ['refused by the native side, then reset', async (hook) => {
      await reset(hook);
    }],
    ['a start that failed, then reset: the cleanup stop finds nothing', async (hook) => {
      await reset(hook);
    }],
  ])('%s: no channel stays open and no attempt stays retained', async (name, finish) => {
    scriptNative();
    if (name.startsWith('refused')) fake.reply('start_capture', (args: Record<string, unknown>) =>
      rejectedStartReply({ captureRequestId: argsOf(args).captureRequestId }));
    if (name.startsWith('a start that failed')) {
      fake.fail('start_capture', 'system audio start task failed');
      fake.reply('stop_capture', (args: Record<string, unknown>) => staleStopReply({ captureRequestId: argsOf(args).captureRequestId }));
    }
    const { hook, controller } = await mountWithController();
    for (let round = 1; round <= 3; round++) {
      await start(hook, `session-${round}`);
      await flush();
      await finish(hook, round);
    }
    expect([...fake.openChannels.keys()]).toEqual([]);
    expect(controller().retainedIds()).toEqual([]);
    const retired = new Set(fake.callsOf('retire_terminal').map((c) => c.args.captureRequestId));
    const terminals = !name.startsWith('refused') && !name.startsWith('a start that failed');
    expect(retired).toEqual(new Set(terminals ? ['req-1', 'req-2', 'req-3'] : []));
    expect(hook.result.current).toMatchObject({ captureState: 'idle', restartRequired: false, error: null });
  });

  it('a stop sent before the epoch, answered "noMatch" after the live start reply, is sent again with the epoch', async () => {
    fake.hold('start_capture').hold('stop_capture');
    const hook = await mountPage();
    void start(hook);
    await flush();
    let stopped = false;
    act(() => {
      void hook.result.current.stopCapture().then(() => {
        stopped = true;
      });
    });
    await flush();
    await act(async () => fake.pending('start_capture')[0].resolve(liveStartReply('recording')));
    await flush();
    await act(async () => fake.pending('stop_capture')[0].resolve(staleStopReply({ epoch: null })));
    await flush();
    expect(stopArgs()).toEqual([
      { captureRequestId: 'req-1', epoch: null },
      { captureRequestId: 'req-1', epoch: 7 },
    ]);
    expect(hook.result.current.lastResult).toBeNull();
    expect(stopped).toBe(false);
    await act(async () => fake.pending('stop_capture')[1].resolve(terminalReply(terminalRecord())));
    await flush();
    expect(stopped).toBe(true);
    expect(resultDetail(hook)).toBe('clean');
    expect(hook.result.current.error).toBeNull();
  });

  it("a released attempt's cleanup does not lift another attempt's process-lock refusal", async () => {
    fake.fail('start_capture', 'system audio start task failed').hold('stop_capture');
    const hook = await mountPage();
    await start(hook);
    await flush();
    await reset(hook);
    fake.reply('start_capture', rejectedStartReply({ captureRequestId: 'req-2', reason: 'processLockUnavailable', restartRequired: true }));
    await start(hook);
    await flush();
    expect(hook.result.current).toMatchObject({ restartRequired: true, error: 'Restart Velmoranth before retrying system audio.' });
    await act(async () => fake.pending('stop_capture')[0].resolve(staleStopReply()));
    await flush();
    expect(hook.result.current).toMatchObject({ restartRequired: true, error: 'Restart Velmoranth before retrying system audio.' });
    await start(hook);
    expect(fake.callsOf('start_capture')).toHaveLength(2);
  });
});
