import { act, configure, renderHook } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLevelChannels } from '../../src/levels';
import { MIC_UNAVAILABLE, useMicCapture } from '../../src/mic';
import type { MicDevice } from '../../src/native';
import { micDevice, NativeMicSide } from '../../src/native/fixtures';
import { fakeNative, type FakeNative } from '../fakes/native';

let fake: FakeNative;

const flush = () =>
  act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });

const usb = micDevice({ id: 'usb', name: 'USB Microphone' });
const builtIn = micDevice({ id: 'builtin', name: 'Built-in', is_default: true });
const headset = micDevice({ id: 'headset', name: 'Headset' });

function mount(enumerate = true, strict = false) {
  let renders = 0;
  const hook = renderHook(
    (p: { enumerate: boolean }) => {
      renders += 1;
      return { mic: useMicCapture(p.enumerate), levels: useLevelChannels() };
    },
    { initialProps: { enumerate }, wrapper: strict ? StrictMode : undefined },
  );
  return { hook, renders: () => renders, mic: () => hook.result.current.mic };
}

async function startCapture(h: ReturnType<typeof mount>, sessionId = 's1') {
  let out!: Promise<string>;
  act(() => {
    out = h.mic().startMicCapture(sessionId, h.hook.result.current.levels.createMicChannel());
  });
  await flush();
  return out;
}

const focus = async () => {
  act(() => {
    window.dispatchEvent(new Event('focus'));
  });
  await flush();
};

beforeEach(() => {
  fake = fakeNative();
});

describe('permission and the first list', () => {
  // These cases count the commands of one mount; the ones that pass `strict` mount
  // under StrictMode themselves.
  beforeAll(() => configure({ reactStrictMode: false }));
  afterAll(() => configure({ reactStrictMode: true }));

  it.each<[string, MicDevice[], string | null]>([
    ['the default device', [usb, builtIn], 'builtin'],
    ['the first device when none is default', [usb, headset], 'usb'],
    ['nothing in an empty list', [], null],
  ])('the first list selects %s', async (_name, devices, selected) => {
    new NativeMicSide(devices).install(fake);
    const h = mount();
    expect(h.mic().micPermissionLoading).toBe(true);
    await flush();
    expect(h.mic()).toMatchObject({
      micPermissionLoading: false,
      micPermission: { microphone: devices.some((d) => d.is_default) },
      micDevices: devices,
      selectedMicId: selected,
    });
    expect(fake.callsOf('select_mic_device')).toHaveLength(0);
  });

  it('a failed permission check still ends the loading; a failed list writes the console error', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.fail('check_mic_permission', 'portal gone').fail('list_mic_devices', 'Failed to enumerate input devices: x');
    const h = mount();
    await flush();
    expect(h.mic()).toMatchObject({ micPermissionLoading: false, micPermission: null, micDevices: [] });
    expect(error).toHaveBeenCalledWith('Failed to list mic devices:', 'Failed to enumerate input devices: x');
  });

  it('with enumeration not allowed no list is requested at mount or on focus; allowing it fetches and picks', async () => {
    new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount(false);
    await flush();
    await focus();
    expect(fake.callsOf('list_mic_devices')).toHaveLength(0);
    expect(fake.callsOf('check_mic_permission')).toHaveLength(2);
    h.hook.rerender({ enumerate: true });
    await flush();
    expect(h.mic().selectedMicId).toBe('builtin');
  });
});

describe('the selection', () => {
  it('a pick in the selector sends the device id, even for the default device', async () => {
    const native = new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount();
    await flush();
    let ok!: boolean;
    await act(async () => {
      ok = await h.mic().selectMicDevice('builtin');
    });
    expect(ok).toBe(true);
    expect(fake.lastCall('select_mic_device').args).toEqual({ deviceId: 'builtin' });
    expect(native.selected).toBe('builtin');
  });

  it('a failed selection shows the native text and keeps the selection', async () => {
    new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount();
    await flush();
    let ok!: boolean;
    await act(async () => {
      ok = await h.mic().selectMicDevice('gone');
    });
    expect(ok).toBe(false);
    expect(h.mic()).toMatchObject({
      selectedMicId: 'builtin',
      micError: "Invalid device ID: 'gone' not found in available input devices",
    });
  });

  it('a failed settings opening shows its text', async () => {
    fake.reply('check_mic_permission', { microphone: true }).reply('list_mic_devices', []);
    fake.fail('open_mic_settings', 'Failed to open Settings: no handler');
    const h = mount();
    await flush();
    act(() => h.mic().openMicSettings());
    await flush();
    expect(h.mic().micError).toBe('Failed to open Settings: no handler');
  });

  it('a second press while the settings are opening opens nothing more; the next one after it does', async () => {
    fake.reply('check_mic_permission', { microphone: true }).reply('list_mic_devices', []);
    fake.hold('open_mic_settings');
    const h = mount();
    await flush();
    act(() => {
      void h.mic().openMicSettings();
      void h.mic().openMicSettings();
    });
    await flush();
    expect(fake.callsOf('open_mic_settings')).toHaveLength(1);
    await act(async () => fake.pending('open_mic_settings')[0].resolve(null));
    await flush();
    act(() => {
      void h.mic().openMicSettings();
    });
    await flush();
    expect(fake.callsOf('open_mic_settings')).toHaveLength(2);
    expect(h.mic().micError).toBeNull();
  });

  it.each<[string, MicDevice[], (h: ReturnType<typeof mount>) => Promise<unknown> | void, string, string]>([
    ['the system default selected: the start follows the default with ""', [usb, builtIn], () => {}, '', 'builtin'],
    ['a chosen non-default device: the start sends its id', [usb, builtIn], (h) => h.mic().selectMicDevice('usb'), 'usb', 'usb'],
    [
      'a device staged for recovery is chosen at the next start',
      [usb, builtIn],
      (h) => h.mic().stageMicDeviceForRecovery('usb'),
      'usb',
      'usb',
    ],
  ])('%s', async (_name, devices, before, deviceArg, selected) => {
    const native = new NativeMicSide(devices).install(fake);
    const h = mount();
    await flush();
    await act(async () => {
      await before(h);
    });
    expect(await startCapture(h)).toBe('started');
    expect(fake.lastCall('select_mic_device').args).toEqual({ deviceId: deviceArg });
    expect(h.mic()).toMatchObject({ selectedMicId: selected, micCaptureState: 'capturing' });
    expect(native.selected).toBe(deviceArg === '' ? null : deviceArg);
  });

  it('the selected device has gone and another is default: the start selects the default with ""', async () => {
    const native = new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount();
    await flush();
    await act(() => h.mic().selectMicDevice('usb'));
    native.devices = [builtIn];
    expect(await startCapture(h)).toBe('started');
    expect(fake.lastCall('select_mic_device').args).toEqual({ deviceId: '' });
    expect(h.mic()).toMatchObject({ selectedMicId: 'builtin', micDevices: [builtIn] });
  });

  it('no input device at all: nothing is selected and a start fails as unavailable', async () => {
    new NativeMicSide([]).install(fake);
    const h = mount();
    await flush();
    expect(h.mic().selectedMicId).toBeNull();
    expect(await startCapture(h)).toBe('failed');
    expect(h.mic()).toMatchObject({
      micCaptureState: 'idle',
      micError: MIC_UNAVAILABLE,
      micLastResult: {
        path: null,
        error: MIC_UNAVAILABLE,
        disposition: { kind: 'failedUnverified', detail: 'device unavailable', retention: null },
      },
    });
    expect(fake.callsOf('start_mic_capture')).toHaveLength(0);
  });
});

describe('focus refresh', () => {
  it('an unchanged list does not re-render', async () => {
    new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount();
    await flush();
    // The permission answer is a new object each time; keep it out of the count.
    fake.fail('check_mic_permission', 'busy');
    const renders = h.renders();
    const devices = h.mic().micDevices;
    await focus();
    expect(h.renders()).toBe(renders);
    expect(h.mic().micDevices).toBe(devices);
  });

  it('outside a capture a vanished selection moves to the default pick', async () => {
    const native = new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount();
    await flush();
    await act(() => h.mic().selectMicDevice('usb'));
    native.devices = [builtIn, headset];
    await focus();
    expect(h.mic()).toMatchObject({ selectedMicId: 'builtin', micDevices: [builtIn, headset] });
  });

  it('during a capture the list updates but the selection never moves', async () => {
    const native = new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount();
    await flush();
    await act(() => h.mic().selectMicDevice('usb'));
    await startCapture(h);
    native.devices = [builtIn];
    await focus();
    expect(h.mic()).toMatchObject({ selectedMicId: 'usb', micDevices: [builtIn] });
  });
});

describe('the device watch', () => {
  it('does not run on the setup screen', async () => {
    vi.useFakeTimers();
    new NativeMicSide([builtIn]).install(fake);
    const h = mount();
    await flush();
    const lists = fake.callsOf('list_mic_devices').length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(fake.callsOf('list_mic_devices')).toHaveLength(lists);
    expect(h.mic().micDisconnected).toBe(false);
  });

  it('during a capture: gone, back, gone again; flagged again only after the flags are cleared', async () => {
    vi.useFakeTimers();
    const native = new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount();
    await flush();
    await startCapture(h);
    const tick = async () => {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2_000);
      });
    };
    const flags = () => [h.mic().micDisconnected, h.mic().micReconnected];
    const lists = fake.callsOf('list_mic_devices').length;
    await tick();
    expect(fake.callsOf('list_mic_devices')).toHaveLength(lists + 1);
    expect(flags()).toEqual([false, false]);

    native.devices = [usb];
    await tick();
    expect(flags()).toEqual([true, false]);
    expect(h.mic().micDevices).toEqual([usb]);

    native.devices = [usb, builtIn];
    await tick();
    expect(flags()).toEqual([true, true]);

    native.devices = [usb];
    await tick();
    expect(flags()).toEqual([true, true]);
    expect(h.mic().micDevices).toEqual([usb]);

    act(() => h.mic().resetMicDisconnected());
    await tick();
    expect(flags()).toEqual([true, false]);
  });

  it('after a disconnection it keeps watching when the capture has stopped, so the return is noticed', async () => {
    vi.useFakeTimers();
    const native = new NativeMicSide([builtIn]).install(fake);
    const h = mount();
    await flush();
    await startCapture(h);
    native.devices = [];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    expect(h.mic().micDisconnected).toBe(true);
    await act(async () => {
      await h.mic().stopMicCapture({ register: false });
    });
    expect(h.mic().micCaptureState).toBe('idle');
    native.devices = [builtIn];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    expect(h.mic().micReconnected).toBe(true);
  });

  it('a failed watch request raises no flag', async () => {
    vi.useFakeTimers();
    new NativeMicSide([builtIn]).install(fake);
    const h = mount();
    await flush();
    await startCapture(h);
    fake.fail('list_mic_devices', 'Failed to enumerate input devices: gone');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6_000);
    });
    expect(h.mic()).toMatchObject({ micDisconnected: false, micReconnected: false, micCaptureState: 'capturing' });
  });
});

describe('StrictMode', () => {
  it('the double mount reaches the native state of one mount', async () => {
    const once = new NativeMicSide([usb, builtIn]).install(fake);
    mount(true, false);
    await flush();
    const single = once.snapshot();

    fake = (await import('../fakes/native')).resetFakeNative();
    const twice = new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount(true, true);
    await flush();
    expect(twice.snapshot()).toEqual(single);
    expect(h.mic()).toMatchObject({ selectedMicId: 'builtin', micPermissionLoading: false });
    expect(fake.calls.every((c) => c.cmd === 'check_mic_permission' || c.cmd === 'list_mic_devices')).toBe(true);
  });

  it('the double mount sends one permission check and one list', async () => {
    new NativeMicSide([usb, builtIn]).install(fake);
    const h = mount(true, true);
    await flush();
    expect(fake.calls.map((c) => c.cmd).sort()).toEqual(['check_mic_permission', 'list_mic_devices']);
    expect(h.mic()).toMatchObject({ selectedMicId: 'builtin', micPermissionLoading: false, micDevices: [usb, builtIn] });
  });
});
