import { act, renderHook } from '@testing-library/react';
import { StrictMode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { NativeSessionLimit, sessionLimitState } from '../../src/native/fixtures';
import {
  INVALID_AUTHORITY_RESPONSE,
  parseSessionLimitState,
  type SessionLimitAuthority,
  type SessionLimitProps,
  useSessionLimit,
} from '../../src/session-limit';
import { deferred, fakeNative, type FakeNative } from '../fakes/native';

let fake: FakeNative;
let native: NativeSessionLimit;

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

function setup(initial: Partial<SessionLimitProps> = {}, strict = false) {
  const onLimitReached = vi.fn();
  let props: SessionLimitProps = {
    sessionId: 's1',
    isRecording: true,
    isTerminating: false,
    elapsedSeconds: 0,
    onLimitReached,
    ...initial,
  };
  const hook = renderHook((p: SessionLimitProps) => useSessionLimit(p), {
    initialProps: props,
    wrapper: strict ? StrictMode : undefined,
  });
  const update = (patch: Partial<SessionLimitProps>) => {
    props = { ...props, ...patch };
    hook.rerender(props);
  };
  const arm = async (id = 's1') => {
    let out!: Promise<SessionLimitAuthority>;
    act(() => {
      out = hook.result.current.arm(id);
    });
    await flush();
    return out;
  };
  return { hook, update, arm, onLimitReached };
}

const stateCalls = () => fake.callsOf('get_session_limit_state').length;

beforeEach(() => {
  fake = fakeNative();
  native = new NativeSessionLimit().install(fake);
});

describe('parseSessionLimitState', () => {
  it.each([
    ['a well-formed state', { sessionId: 's1', generation: 3, phase: 'warned' }, true],
    ['extra keys are dropped', { sessionId: 's1', generation: 3, phase: 'armed', extra: 1 }, true],
    ['an array', [], false],
    ['null', null, false],
    ['a blank session id', { sessionId: '  ', generation: 1, phase: 'armed' }, false],
    ['generation 0', { sessionId: 's1', generation: 0, phase: 'armed' }, false],
    ['a fractional generation', { sessionId: 's1', generation: 1.5, phase: 'armed' }, false],
    ['an unsafe generation', { sessionId: 's1', generation: 2 ** 53, phase: 'armed' }, false],
    ['a generation as text', { sessionId: 's1', generation: '1', phase: 'armed' }, false],
    ['an unknown phase', { sessionId: 's1', generation: 1, phase: 'expired' }, false],
  ])('%s', (_name, value, ok) => {
    const parsed = parseSessionLimitState(value);
    if (ok) expect(parsed).toEqual({ sessionId: 's1', generation: 3, phase: (value as { phase: string }).phase });
    else expect(parsed).toBeNull();
  });
});

describe('arming and the native events', () => {
  it('arm holds the authority, refreshes once, and the events raise the warning and the limit once', async () => {
    const { hook, arm, onLimitReached } = setup();
    await flush();
    const authority = await arm();
    expect(authority).toEqual({ sessionId: 's1', generation: 1 });
    expect(stateCalls()).toBe(1);
    expect(hook.result.current.warningActive).toBe(false);

    act(() => native.advance('warned'));
    expect(hook.result.current.warningActive).toBe(true);
    act(() => native.advance('limitReached'));
    act(() => fake.emit('session-limit-reached', native.armed));
    expect(onLimitReached).toHaveBeenCalledTimes(1);
  });

  it('the latest onLimitReached runs, not the one of the first render', async () => {
    const { update, arm, onLimitReached } = setup();
    await arm();
    const later = vi.fn();
    update({ onLimitReached: later });
    act(() => native.advance('limitReached'));
    expect(onLimitReached).not.toHaveBeenCalled();
    expect(later).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['another generation of the same session', { generation: 99 }, {}],
    ['another session', { sessionId: 's2' }, {}],
    ['a payload that does not parse', { generation: 0 }, {}],
    ['a stop that has begun', {}, { isTerminating: true }],
    ['no recording view', {}, { isRecording: false }],
  ])('a "session-limit-reached" event is ignored for %s', async (_name, payloadOver, propsOver) => {
    const { hook, update, arm, onLimitReached } = setup();
    await arm();
    update(propsOver);
    act(() => fake.emit('session-limit-reached', sessionLimitState({ ...native.armed!, phase: 'limitReached', ...payloadOver })));
    expect(onLimitReached).not.toHaveBeenCalled();
    expect(hook.result.current.warningActive).toBe(false);
  });

  it('arming the same session again keeps its generation and a "warned" reply takes effect at once', async () => {
    const { hook, arm } = setup();
    await arm();
    native.advance('warned', false);
    expect(hook.result.current.warningActive).toBe(false);
    expect(await arm()).toEqual({ sessionId: 's1', generation: 1 });
    expect(hook.result.current.warningActive).toBe(true);
  });

  it('a failed arm rejects with the native text; a reply for another session rejects as invalid', async () => {
    const { hook } = setup();
    fake.fail('arm_session_limit', 'session-limit generation exhausted');
    await expect(hook.result.current.arm('s1')).rejects.toBe('session-limit generation exhausted');
    fake.reply('arm_session_limit', sessionLimitState({ sessionId: 'other' }));
    await expect(hook.result.current.arm('s1')).rejects.toBe(INVALID_AUTHORITY_RESPONSE);
    fake.reply('arm_session_limit', { sessionId: 's1', generation: -1, phase: 'armed' });
    await expect(hook.result.current.arm('s1')).rejects.toBe(INVALID_AUTHORITY_RESPONSE);
  });
});

describe('the generation and ticket rules', () => {
  it('a reset while arm waits resolves with an authority that is not held; App disarms it explicitly', async () => {
    const { hook, onLimitReached } = setup();
    await flush();
    fake.hold('arm_session_limit');
    let armed!: Promise<SessionLimitAuthority>;
    act(() => {
      armed = hook.result.current.arm('s1');
    });
    act(() => hook.result.current.reset());
    await act(async () => fake.pending('arm_session_limit')[0].resolve(sessionLimitState({ sessionId: 's1', phase: 'warned' })));
    const authority = await armed;
    expect(authority).toEqual({ sessionId: 's1', generation: 1 });
    expect(hook.result.current.warningActive).toBe(false);
    act(() => fake.emit('session-limit-reached', sessionLimitState({ sessionId: 's1', phase: 'limitReached' })));
    expect(onLimitReached).not.toHaveBeenCalled();
    native.install(fake);
    native.armed = sessionLimitState({ sessionId: 's1' });
    await act(() => hook.result.current.disarm(authority));
    expect(fake.lastCall('disarm_session_limit').args).toEqual({ sessionId: 's1', generation: 1 });
  });

  it('a later arm overtakes an earlier one still waiting', async () => {
    const { hook, update } = setup();
    fake.hold('arm_session_limit');
    let first!: Promise<SessionLimitAuthority>;
    let second!: Promise<SessionLimitAuthority>;
    act(() => {
      first = hook.result.current.arm('s1');
    });
    update({ sessionId: 's2' });
    act(() => {
      second = hook.result.current.arm('s2');
    });
    const [a, b] = fake.pending('arm_session_limit');
    await act(async () => b.resolve(sessionLimitState({ sessionId: 's2', generation: 2 })));
    await act(async () => a.resolve(sessionLimitState({ sessionId: 's1', generation: 1 })));
    await first;
    await second;
    fake.reply('get_session_limit_state', null);
    act(() => fake.emit('session-limit-warning', sessionLimitState({ sessionId: 's2', generation: 2, phase: 'warned' })));
    expect(hook.result.current.warningActive).toBe(true);
  });

  it('disarm with nothing held makes no native call; a failed disarm still drops the held authority', async () => {
    const { hook, arm } = setup();
    await act(() => hook.result.current.disarm());
    expect(fake.callsOf('disarm_session_limit')).toHaveLength(0);
    await arm();
    act(() => native.advance('warned'));
    expect(hook.result.current.warningActive).toBe(true);
    fake.fail('disarm_session_limit', 'bridge gone');
    await act(async () => {
      await expect(hook.result.current.disarm()).rejects.toBe('bridge gone');
    });
    expect(hook.result.current.warningActive).toBe(false);
    await act(() => hook.result.current.disarm());
    expect(fake.callsOf('disarm_session_limit')).toHaveLength(1);
  });

  it('a change of the session id drops the held authority', async () => {
    const { hook, update, arm, onLimitReached } = setup();
    await arm();
    update({ sessionId: 's2' });
    update({ sessionId: 's1' });
    act(() => native.advance('limitReached'));
    expect(onLimitReached).not.toHaveBeenCalled();
    await act(() => hook.result.current.disarm());
    expect(fake.callsOf('disarm_session_limit')).toHaveLength(0);
  });

  it('the warning is off while stopping and stays off after the stop; the limit runs once per arming', async () => {
    const { hook, update, arm, onLimitReached } = setup();
    await arm();
    act(() => native.advance('limitReached'));
    expect(hook.result.current.warningActive).toBe(true);
    expect(onLimitReached).toHaveBeenCalledTimes(1);
    update({ isTerminating: true });
    expect(hook.result.current.warningActive).toBe(false);
    act(() => native.advance('limitReached'));
    update({ isTerminating: false, isRecording: false });
    expect(hook.result.current.warningActive).toBe(false);
    expect(onLimitReached).toHaveBeenCalledTimes(1);
  });
});

describe('asking again', () => {
  it.each([
    ['below the warning', [10_499], 0],
    ['at the warning', [10_500], 1],
    ['the warning, then the limit', [10_500, 10_600, 10_800, 10_900], 2],
    ['one jump past both', [10_000, 10_900], 1],
  ])('the local clock: %s', async (_name, times, refreshes) => {
    const { update, arm } = setup();
    await arm();
    const before = stateCalls();
    for (const elapsedSeconds of times) {
      update({ elapsedSeconds });
      await flush();
    }
    expect(stateCalls() - before).toBe(refreshes);
  });

  it('with the event lost, the clock passing the limit asks once and a "limitReached" answer ends the recording', async () => {
    const { update, arm, onLimitReached } = setup();
    await arm();
    native.advance('limitReached', false);
    update({ elapsedSeconds: 10_800 });
    await flush();
    expect(onLimitReached).toHaveBeenCalledTimes(1);
  });

  it('the local clock alone never ends the recording', async () => {
    const { update, arm, onLimitReached } = setup();
    await arm();
    update({ elapsedSeconds: 20_000 });
    await flush();
    expect(onLimitReached).not.toHaveBeenCalled();
  });

  it('focus and visibility ask again; several triggers share one pending request', async () => {
    const { arm } = setup();
    await arm();
    fake.hold('get_session_limit_state');
    act(() => {
      window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('focus'));
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect(fake.pending('get_session_limit_state')).toHaveLength(1);
    await act(async () => fake.pending('get_session_limit_state')[0].reject('gone'));
    await flush();
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    expect(fake.pending('get_session_limit_state')).toHaveLength(2);
  });

  it('a hidden page does not ask', async () => {
    const { arm } = setup();
    await arm();
    const before = stateCalls();
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    act(() => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect(stateCalls()).toBe(before);
    visibility.mockRestore();
  });
});

describe('listening', () => {
  it('an unmount before the listeners are in place removes them once they are', async () => {
    const gate = deferred<void>();
    fake.listenGate = gate.promise;
    const { hook } = setup();
    hook.unmount();
    await act(async () => gate.resolve());
    await flush();
    expect(fake.listenerCount('session-limit-warning')).toBe(0);
    expect(fake.listenerCount('session-limit-reached')).toBe(0);
  });

  it('under StrictMode the double mount leaves one listener of each event and the same native state', async () => {
    const { hook, arm } = setup({}, true);
    await flush();
    expect(fake.listenerCount('session-limit-warning')).toBe(1);
    expect(fake.listenerCount('session-limit-reached')).toBe(1);
    expect(fake.calls.map((c) => c.cmd)).toEqual([]);
    await arm();
    expect(fake.callsOf('arm_session_limit')).toHaveLength(1);
    expect(native.armed).toEqual({ sessionId: 's1', generation: 1, phase: 'armed' });
    act(() => native.advance('warned'));
    expect(hook.result.current.warningActive).toBe(true);
  });
});
