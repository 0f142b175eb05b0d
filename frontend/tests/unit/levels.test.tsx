import { act, configure, renderHook } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { type UseLevelChannels, useLevelChannels, useSetupMicMonitor } from '../../src/levels';
import type { AudioLevelMessage } from '../../src/native';
import { levelMessage, micDevice, NativeMicSide } from '../../src/native/fixtures';
import { FakeChannel, fakeNative, type FakeNative, resetFakeNative } from '../fakes/native';

let fake: FakeNative;

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const asFake = (channel: unknown) => channel as FakeChannel<AudioLevelMessage>;

function snapshot(l: UseLevelChannels) {
  return {
    system: l.systemLevelRef.current,
    mic: l.micLevelRef.current,
    systemCount: l.systemEventCountRef.current,
    micCount: l.micEventCountRef.current,
    window: { ...l.micEvidenceRef.current },
  };
}

beforeEach(() => {
  fake = fakeNative();
});

describe('useLevelChannels', () => {
  it('system messages update the level and count on every system channel ever made, without re-rendering', () => {
    let renders = 0;
    const { result } = renderHook(() => {
      renders += 1;
      return useLevelChannels();
    });
    const first = asFake(result.current.createSystemChannel());
    const second = asFake(result.current.createSystemChannel());
    const rendersBefore = renders;
    second.send(levelMessage('system', 0.4));
    first.send(levelMessage('system', 0.2));
    expect(snapshot(result.current)).toMatchObject({ system: 0.2, systemCount: 2, micCount: 0 });
    expect(renders).toBe(rendersBefore);
  });

  it('only the newest microphone channel counts; a peak of exactly 0 is an event without signal', () => {
    const { result } = renderHook(() => useLevelChannels());
    const old = asFake(result.current.createMicChannel());
    const current = asFake(result.current.createMicChannel());
    const window = result.current.micEvidenceRef.current;
    old.send(levelMessage('mic', 0.9, 0.9));
    expect(snapshot(result.current)).toMatchObject({ mic: 0, micCount: 0, window: { events: 0, signalEvents: 0 } });
    current.send(levelMessage('mic', 0, 0));
    current.send(levelMessage('mic', 0.00005, 0.0001));
    expect(snapshot(result.current)).toMatchObject({ mic: 0.00005, micCount: 2 });
    expect(result.current.micEvidenceRef.current).toBe(window);
    expect(window).toEqual({ generation: 2, events: 2, signalEvents: 1 });
  });

  it('restarting the observation window gives a new object with the next generation; the channel counts into it', () => {
    const { result } = renderHook(() => useLevelChannels());
    const mic = asFake(result.current.createMicChannel());
    mic.send(levelMessage('mic', 0.5));
    const before = result.current.micEvidenceRef.current;
    act(() => result.current.resetMicObservationWindow());
    expect(before).toEqual({ generation: 1, events: 1, signalEvents: 1 });
    expect(result.current.micEvidenceRef.current).toEqual({ generation: 2, events: 0, signalEvents: 0 });
    expect(result.current.micLevelRef.current).toBe(0);
    mic.send(levelMessage('mic', 0.3));
    expect(result.current.micEvidenceRef.current).toEqual({ generation: 2, events: 1, signalEvents: 1 });
    expect(result.current.micEventCountRef.current).toBe(2);
  });

  it.each([
    ['invalidateMicLevels', (l: UseLevelChannels) => l.invalidateMicLevels(), { systemCount: 1, micCount: 1, system: 0.7 }],
    ['resetLevels', (l: UseLevelChannels) => l.resetLevels(), { systemCount: 0, micCount: 0, system: 0 }],
  ])('%s retires the microphone channel and clears what it owns', (_name, run, expected) => {
    const { result } = renderHook(() => useLevelChannels());
    const system = asFake(result.current.createSystemChannel());
    const mic = asFake(result.current.createMicChannel());
    system.send(levelMessage('system', 0.7));
    mic.send(levelMessage('mic', 0.5));
    act(() => run(result.current));
    expect(mic.closed).toBe(true);
    expect(system.closed).toBe(false);
    mic.send(levelMessage('mic', 0.8));
    expect(snapshot(result.current)).toMatchObject({ ...expected, mic: 0, window: { generation: 2, events: 0, signalEvents: 0 } });
    system.send(levelMessage('system', 0.1));
    expect(result.current.systemLevelRef.current).toBe(0.1);
  });

  it('keeps its references across renders and under StrictMode', () => {
    const { result, rerender } = renderHook(() => useLevelChannels(), { wrapper: StrictMode });
    const refs = result.current.micEvidenceRef;
    rerender();
    expect(result.current.micEvidenceRef).toBe(refs);
    expect(fake.calls).toEqual([]);
  });
});

describe('useSetupMicMonitor', () => {
  // These cases count the commands of one mount; the ones that pass `strict` mount
  // under StrictMode themselves.
  beforeAll(() => configure({ reactStrictMode: false }));
  afterAll(() => configure({ reactStrictMode: true }));

  function mount(deviceId: string | null, active: boolean, strict = false) {
    return renderHook((p: { deviceId: string | null; active: boolean }) => useSetupMicMonitor(p.deviceId, p.active), {
      initialProps: { deviceId, active },
      wrapper: strict ? StrictMode : undefined,
    });
  }

  it('starts the monitor on the device after asking for permission; its messages set the level', async () => {
    const native = new NativeMicSide([micDevice({ id: 'usb', is_default: true })]).install(fake);
    const hook = mount('usb', true);
    await flush();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['request_mic_permission', 'start_mic_monitor']);
    expect(fake.lastCall('start_mic_monitor').args.deviceId).toBe('usb');
    asFake(native.monitor!.onLevel).send(levelMessage('mic', 0.25));
    expect(hook.result.current.current).toBe(0.25);
  });

  it('with no device selected it still starts, with a null device', async () => {
    new NativeMicSide().install(fake);
    mount(null, true);
    await flush();
    expect(fake.lastCall('start_mic_monitor').args.deviceId).toBeNull();
  });

  it('switching off stops the monitor and shows 0 at once; the old channel changes nothing', async () => {
    const native = new NativeMicSide().install(fake);
    const hook = mount('default-mic', true);
    await flush();
    const channel = asFake(native.monitor!.onLevel);
    channel.send(levelMessage('mic', 0.6));
    hook.rerender({ deviceId: 'default-mic', active: false });
    expect(hook.result.current.current).toBe(0);
    expect(fake.lastCall('stop_mic_monitor')).toBeDefined();
    expect(native.monitor).toBeNull();
    expect(channel.closed).toBe(true);
    channel.send(levelMessage('mic', 0.6));
    expect(hook.result.current.current).toBe(0);
  });

  it('a start still running when the run is cancelled is followed by another stop', async () => {
    const native = new NativeMicSide().install(fake);
    fake.hold('start_mic_monitor');
    const hook = mount('default-mic', true);
    await flush();
    hook.rerender({ deviceId: 'default-mic', active: false });
    const stops = fake.callsOf('stop_mic_monitor').length;
    await act(async () => fake.pending('start_mic_monitor')[0].resolve(null));
    await flush();
    expect(fake.callsOf('stop_mic_monitor')).toHaveLength(stops + 1);
    expect(native.monitor).toBeNull();
  });

  it('a device change while the first start is still unanswered ends with the new device monitored', async () => {
    fake.reply('request_mic_permission', null).reply('stop_mic_monitor', null).hold('start_mic_monitor');
    const hook = mount('a', true);
    await flush();
    hook.rerender({ deviceId: 'b', active: true });
    await flush();
    expect(fake.pending('start_mic_monitor')).toHaveLength(1);
    await act(async () => fake.pending('start_mic_monitor')[0].resolve(null));
    await flush();
    const tail = fake.calls.slice(-4).map((c) => `${c.cmd}${c.args.deviceId !== undefined ? `:${String(c.args.deviceId)}` : ''}`);
    // The cancelled run's stop comes before the new run's start, not after it.
    expect(tail).toEqual(['stop_mic_monitor', 'stop_mic_monitor', 'request_mic_permission', 'start_mic_monitor:b']);
  });

  it('a device change stops the old run before the new one starts', async () => {
    new NativeMicSide([micDevice({ id: 'a', is_default: true }), micDevice({ id: 'b' })]).install(fake);
    const hook = mount('a', true);
    await flush();
    hook.rerender({ deviceId: 'b', active: true });
    await flush();
    expect(fake.calls.map((c) => `${c.cmd}${c.args.deviceId !== undefined ? `:${String(c.args.deviceId)}` : ''}`)).toEqual([
      'request_mic_permission',
      'start_mic_monitor:a',
      'stop_mic_monitor',
      'request_mic_permission',
      'start_mic_monitor:b',
    ]);
  });

  it('a monitor that cannot start warns with the native text and leaves the level at 0', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.fail('request_mic_permission', 'no portal').reply('stop_mic_monitor', null);
    fake.fail('start_mic_monitor', 'mic monitor could not acquire the audio device');
    const hook = mount(null, true);
    await flush();
    expect(warn).toHaveBeenCalledWith('Failed to start mic monitor:', 'mic monitor could not acquire the audio device');
    expect(hook.result.current.current).toBe(0);
  });

  it('mounting inactive sends one stop; a failed stop is ignored', async () => {
    fake.fail('stop_mic_monitor', 'gone');
    mount(null, false);
    await flush();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['stop_mic_monitor']);
  });

  it('under StrictMode the double mount reaches the native state of one mount, with one start', async () => {
    const once = new NativeMicSide().install(fake);
    mount('default-mic', true);
    await flush();
    const single = { state: once.snapshot(), starts: once.monitorStarts };

    fake = resetFakeNative();
    const twice = new NativeMicSide().install(fake);
    const hook = mount('default-mic', true, true);
    await flush();
    expect({ state: twice.snapshot(), starts: twice.monitorStarts }).toEqual(single);
    expect(single).toMatchObject({ state: { monitor: true }, starts: 1 });
    asFake(twice.monitor!.onLevel).send(levelMessage('mic', 0.3));
    expect(hook.result.current.current).toBe(0.3);
  });
});
