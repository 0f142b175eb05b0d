import { act, fireEvent, render } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/app/App';
import { authUser } from '../../src/native/fixtures';
import { RibbonPill } from '../../src/views/pill';
import { usePillForm, type PillForm } from '../../src/window';
import type { FocusHandler } from '../../src/window/useWindowForm';
import { deferred, fakeNative, installFakeStore, type FakeNative } from '../fakes/native';

const OVERLAY = [
  'main_thread_barrier',
  'set_frame_animated',
  'set_fullscreen_auxiliary',
  'set_hover_tracking',
  'set_minimize_interception',
  'set_pill_backplate',
  'set_window_alpha',
  'cancel_pill_drag',
  'start_pill_drag',
  'write_ribbon_entry_trace',
];
const isWindowCall = (cmd: string) => OVERLAY.includes(cmd) || cmd.startsWith('plugin:window|');

const flush = () =>
  act(async () => {
    for (let i = 0; i < 400; i++) await Promise.resolve();
  });

const monitor = (scale: number) => ({
  name: 'Built-in',
  size: { width: 1440 * scale, height: 900 * scale },
  position: { x: 0, y: 0 },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1440 * scale, height: 900 * scale } },
  scaleFactor: scale,
});

/** A native side where every window command answers as it does when it works. */
function nativeWindow(store: Record<string, unknown> = {}, scale = 1): { fake: FakeNative; file: Map<string, unknown> } {
  const fake = fakeNative();
  for (const cmd of OVERLAY) fake.reply(cmd, null);
  for (const cmd of ['set_decorations', 'set_shadow', 'set_always_on_top', 'set_visible_on_all_workspaces', 'set_focus', 'unminimize']) {
    fake.reply(`plugin:window|${cmd}`, null);
  }
  fake
    .reply('plugin:window|outer_position', { x: 400 * scale, y: 200 * scale })
    .reply('plugin:window|scale_factor', scale)
    .reply('plugin:window|current_monitor', monitor(scale))
    .reply('plugin:window|available_monitors', [monitor(scale)]);
  const file = installFakeStore(fake, store);
  return { fake, file };
}

const windowCalls = (fake: FakeNative) => fake.calls.filter((c) => isWindowCall(c.cmd));
const READS = ['outer_position', 'scale_factor', 'current_monitor', 'available_monitors'].map((c) => `plugin:window|${c}`);
/** The calls that change the window, without reads, trace lines and barriers. */
const changes = (fake: FakeNative) =>
  windowCalls(fake).filter(
    (c) => !READS.includes(c.cmd) && c.cmd !== 'write_ribbon_entry_trace' && c.cmd !== 'main_thread_barrier',
  );
const commands = (fake: FakeNative) => windowCalls(fake).map((c) => c.cmd);

let focus: FocusHandler | null = null;
const subscribeFocus = (handler: FocusHandler) => {
  focus = handler;
  return () => {
    if (focus === handler) focus = null;
  };
};

/** A small App: the pill while it is applied, else the full view. */
function Harness({ recording, isMacOS, onState }: { recording: boolean; isMacOS: boolean; onState?: (f: PillForm) => void }) {
  const form = usePillForm({ isRecordingView: recording, isMacOS, subscribeFocus });
  const level = useRef(0);
  onState?.(form);
  if (form.form === 'pill') {
    return <RibbonPill {...form.pillProps} elapsedSeconds={65} warning={null} stale={false} systemLevelRef={level} micLevelRef={level} />;
  }
  return <div className="full-view">full</div>;
}

// These cases count the window commands of one mount: outside StrictMode's double mount.
const ONE_MOUNT = { reactStrictMode: false };

function mount(recording: boolean, isMacOS: boolean) {
  let state!: PillForm;
  const onState = (f: PillForm) => {
    state = f;
  };
  const view = render(<Harness recording={recording} isMacOS={isMacOS} onState={onState} />, ONE_MOUNT);
  return {
    ...view,
    state: () => state,
    setRecording: (on: boolean) => view.rerender(<Harness recording={on} isMacOS={isMacOS} onState={onState} />),
    pill: () => document.querySelector('.ribbon-pill') as HTMLElement | null,
  };
}

beforeEach(() => {
  focus = null;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame'] });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the App on this platform (the Windows branch)', () => {
  it('creates the controller at mount with no window call, and disposes it at unmount with alpha 1', async () => {
    const { fake } = nativeWindow();
    fake.reply('check_auth_status', { authenticated: true, user: authUser() });
    const view = render(<App />, ONE_MOUNT);
    await flush();
    // The window-height rule sets the base window once; the form controller adds nothing.
    expect(changes(fake)).toEqual([
      { cmd: 'plugin:window|set_size', args: { label: 'main', value: { Logical: { width: 400, height: 440 } } } },
    ]);
    // The stored placement is read once at mount and finds nothing.
    expect(fake.callsOf('plugin:store|get').map((c) => c.args.key)).toEqual(
      expect.arrayContaining(['ribbonMode', 'ribbonEdge', 'ribbonY']),
    );
    await flush();
    fake.calls.length = 0;
    view.unmount();
    expect(windowCalls(fake)).toEqual([{ cmd: 'set_window_alpha', args: { target: 1, durationMs: 0 } }]);
    expect(document.documentElement.classList.contains('pill-form')).toBe(false);
  });

  it('a recording view keeps the full form: no listener, no interception, minimize events do nothing', async () => {
    const { fake } = nativeWindow();
    const view = mount(true, false);
    await flush();
    expect(fake.listenerCount('minimize-intercepted')).toBe(0);
    expect(fake.listenerCount('dock-reopen')).toBe(0);
    act(() => fake.emit('minimize-intercepted', null));
    act(() => view.state().enterPillNow());
    await flush();
    expect(view.pill()).toBeNull();
    expect(view.state().form).toBe('full');
    expect(view.state().desiredForm).toBe('full');
    expect(windowCalls(fake)).toEqual([]);
    // The stop routine's call only clears the gesture flag.
    act(() => view.state().endPillDragGesture());
    view.unmount();
    expect(commands(fake)).toEqual(['set_window_alpha']);
  });

  it('a stored placement found at mount is applied but never used for the window', async () => {
    const { fake } = nativeWindow({ ribbonMode: 'docked', ribbonEdge: 'left', ribbonY: 40 });
    const view = mount(false, false);
    await flush();
    expect(view.state().placement).toEqual({ mode: 'docked', edge: 'left', y: 40 });
    expect(windowCalls(fake)).toEqual([]);
  });
});

describe('the pill form on macOS', () => {
  async function inPill() {
    const native = nativeWindow();
    const view = mount(true, true);
    await flush();
    act(() => native.fake.emit('minimize-intercepted', null));
    await flush();
    expect(view.pill()).not.toBeNull();
    return { ...native, view };
  }

  it('arms the minimize interception while recording; a minimize turns the window into the pill', async () => {
    const { fake } = nativeWindow();
    const view = mount(true, true);
    await flush();
    expect(changes(fake)).toEqual([{ cmd: 'set_minimize_interception', args: { enabled: true } }]);
    expect(fake.listenerCount('dock-reopen')).toBe(1);
    fake.calls.length = 0;

    act(() => fake.emit('minimize-intercepted', null));
    await flush();
    expect(fake.callsOf('plugin:window|outer_position')).toHaveLength(1);
    expect(changes(fake).map((c) => c.cmd)).toEqual([
      'plugin:window|unminimize',
      'set_window_alpha',
      'set_minimize_interception',
      'plugin:window|set_decorations',
      'plugin:window|set_shadow',
      'plugin:window|set_always_on_top',
      'plugin:window|set_visible_on_all_workspaces',
      'set_fullscreen_auxiliary',
      'set_hover_tracking',
      'set_pill_backplate',
      'set_frame_animated',
      'set_window_alpha',
    ]);
    expect(fake.lastCall('set_frame_animated').args).toEqual({ x: 1404, y: 300, width: 36, height: 76, animate: false });
    expect(fake.lastCall('set_pill_backplate').args).toEqual({ enabled: true, edge: 'right', entrySequence: 2 });
    expect(fake.lastCall('set_window_alpha').args).toEqual({ target: 1, durationMs: 150 });
    expect(view.pill()?.getAttribute('aria-label')).toBe('Recording — open recorder');
    expect(view.pill()?.classList.contains('ribbon-pill--keyline-boost')).toBe(true);
    expect(document.documentElement.classList.contains('pill-form')).toBe(true);
    expect(fake.listenerCount('ribbon-hover')).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(view.pill()?.classList.contains('ribbon-pill--keyline-boost')).toBe(false);
  });

  it('a click on the pill restores the full window and re-arms the interception', async () => {
    const { fake, view } = await inPill();
    fake.calls.length = 0;
    const pill = view.pill() as HTMLElement;
    fireEvent.pointerDown(pill, { pointerId: 1, button: 0, isPrimary: true, clientX: 5, clientY: 5 });
    fireEvent.pointerUp(pill, { pointerId: 1, clientX: 6, clientY: 5 });
    await flush();
    expect(view.pill()).toBeNull();
    expect(document.querySelector('.full-view')).not.toBeNull();
    expect(document.documentElement.classList.contains('pill-form')).toBe(false);
    expect(fake.lastCall('set_frame_animated').args).toEqual({ x: 400, y: 200, width: 400, height: 440, animate: false });
    expect(fake.callsOf('set_window_alpha').map((c) => c.args)).toEqual([
      { target: 0, durationMs: 140 },
      { target: 1, durationMs: 150 },
    ]);
    expect(commands(fake).at(-1)).toBe('set_minimize_interception');
    expect(fake.lastCall('set_minimize_interception').args).toEqual({ enabled: true });
    expect(fake.listenerCount('ribbon-hover')).toBe(0);
  });

  it('a focus gain restores at once with no fade-in; the Dock icon restores too', async () => {
    const { fake, view } = await inPill();
    fake.calls.length = 0;
    act(() => focus?.(true));
    await act(() => vi.advanceTimersByTimeAsync(0));
    await flush();
    expect(view.pill()).toBeNull();
    expect(fake.lastCall('set_window_alpha').args).toEqual({ target: 1, durationMs: 0 });

    act(() => fake.emit('minimize-intercepted', null));
    await flush();
    expect(view.pill()).not.toBeNull();
    act(() => fake.emit('dock-reopen', null));
    await flush();
    expect(view.pill()).toBeNull();
  });

  it('a focus loss cancels a pending focus restore', async () => {
    const { view } = await inPill();
    act(() => {
      focus?.(true);
      focus?.(false);
    });
    await act(() => vi.advanceTimersByTimeAsync(10));
    await flush();
    expect(view.pill()).not.toBeNull();
  });

  it('a focus gain during the pill entry does not restore the window', async () => {
    const { fake } = nativeWindow();
    fake.hold('set_pill_backplate');
    const view = mount(true, true);
    await flush();
    act(() => fake.emit('minimize-intercepted', null));
    await flush();
    act(() => focus?.(true));
    await act(() => vi.advanceTimersByTimeAsync(0));
    fake.pending('set_pill_backplate')[0].resolve(null);
    await flush();
    expect(view.pill()).not.toBeNull();
    expect(view.state().desiredForm).toBe('pill');
  });

  it('hovering widens the pill; leaving collapses it after 250 ms, a quick return keeps it', async () => {
    const { fake, view } = await inPill();
    fake.calls.length = 0;
    fireEvent.pointerEnter(view.pill() as HTMLElement);
    await flush();
    expect(fake.lastCall('set_frame_animated').args).toEqual({
      x: 1390, y: 300, width: 50, height: 76, animate: true, durationMs: 200,
    });
    expect(view.pill()?.classList.contains('ribbon-pill--hovered')).toBe(true);
    fireEvent.pointerLeave(view.pill() as HTMLElement);
    await act(() => vi.advanceTimersByTimeAsync(200));
    fireEvent.pointerEnter(view.pill() as HTMLElement);
    await act(() => vi.advanceTimersByTimeAsync(300));
    await flush();
    expect(fake.callsOf('set_frame_animated')).toHaveLength(1);
    fireEvent.pointerLeave(view.pill() as HTMLElement);
    await act(() => vi.advanceTimersByTimeAsync(249));
    expect(view.pill()?.classList.contains('ribbon-pill--hovered')).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1));
    await flush();
    expect(view.pill()?.classList.contains('ribbon-pill--hovered')).toBe(false);
    expect(fake.lastCall('set_frame_animated').args).toMatchObject({ x: 1404, width: 36 });
    // The native hover report works the same way.
    act(() => fake.emit('ribbon-hover', { hovered: true }));
    await flush();
    expect(view.pill()?.classList.contains('ribbon-pill--hovered')).toBe(true);
  });

  it('a failed entry leaves the full window and "full" desired; the next minimize enters again', async () => {
    const { fake } = nativeWindow();
    fake.replySequence('plugin:window|set_shadow', [null]);
    let shadowCalls = 0;
    fake.reply('plugin:window|set_shadow', () => (++shadowCalls === 1 ? Promise.reject('no compositor') : null));
    const view = mount(true, true);
    await flush();
    act(() => fake.emit('minimize-intercepted', null));
    await flush();
    expect(view.pill()).toBeNull();
    expect(view.state().desiredForm).toBe('full');
    expect(view.state().form).toBe('full');
    const entries = () =>
      fake.callsOf('write_ribbon_entry_trace').filter((c) => c.args.operation === 'entry').map((c) => c.args.sequence);
    expect(entries()).toHaveLength(1);
    act(() => fake.emit('minimize-intercepted', null));
    await flush();
    expect(view.pill()).not.toBeNull();
    expect(entries()).toHaveLength(2);
  });

  it('the end of the recording view restores the window, removes the listeners and disarms', async () => {
    const { fake, view } = await inPill();
    fake.calls.length = 0;
    view.setRecording(false);
    await flush();
    expect(view.pill()).toBeNull();
    expect(fake.listenerCount('minimize-intercepted')).toBe(0);
    expect(fake.listenerCount('dock-reopen')).toBe(0);
    expect(fake.callsOf('set_minimize_interception').map((c) => c.args)).toEqual([{ enabled: false }]);
  });

  it('a listen that completes after the recording ended is removed and never arms the interception', async () => {
    const { fake } = nativeWindow();
    const gate = deferred<void>();
    fake.listenGate = gate.promise;
    const view = mount(true, true);
    await flush();
    view.setRecording(false);
    await flush();
    gate.resolve();
    await flush();
    expect(fake.listenerCount('minimize-intercepted')).toBe(0);
    expect(fake.listenerCount('dock-reopen')).toBe(0);
    expect(fake.callsOf('set_minimize_interception')).toEqual([]);
  });

  it('a drag past 4 px starts the native drag; the drop becomes the stored placement', async () => {
    const { fake, file, view } = await inPill();
    const drop = deferred<{ x: number; y: number }>();
    fake.reply('start_pill_drag', () => drop.promise);
    fake.calls.length = 0;
    const pill = view.pill() as HTMLElement;
    fireEvent.pointerDown(pill, { pointerId: 1, button: 0, isPrimary: true, clientX: 5, clientY: 5, screenX: 1410, screenY: 310 });
    fireEvent.pointerMove(pill, { pointerId: 1, clientX: 5, clientY: 15 });
    await flush();
    expect(fake.lastCall('start_pill_drag').args).toEqual({ grabX: 1410, grabY: 310 });
    expect(view.pill()?.classList.contains('ribbon-pill--floating')).toBe(true);
    // The window is left alone during the native drag, also when the hover changes.
    fireEvent.pointerEnter(pill);
    await flush();
    expect(fake.callsOf('set_frame_animated')).toEqual([]);
    await act(async () => drop.resolve({ x: 600, y: 400 }));
    await flush();
    // The dragged frame was the hovered one (50 wide): the collapsed pill sits 7 px inside it.
    expect(view.state().placement).toEqual({ mode: 'floating', x: 607, y: 400 });
    expect(Object.fromEntries(file)).toMatchObject({ ribbonMode: 'floating', ribbonX: 607, ribbonY: 400 });
    expect(fake.lastCall('set_frame_animated').args).toMatchObject({ x: 600, y: 400, width: 50 });
    expect(view.pill()?.classList.contains('ribbon-pill--keyline-boost')).toBe(true);
  });

  it('a "full" request during a native drag cancels the drag first', async () => {
    const { fake, view } = await inPill();
    fake.hold('start_pill_drag');
    fake.calls.length = 0;
    const pill = view.pill() as HTMLElement;
    fireEvent.pointerDown(pill, { pointerId: 1, button: 0, isPrimary: true, clientX: 5, clientY: 5 });
    fireEvent.pointerMove(pill, { pointerId: 1, clientX: 20, clientY: 5 });
    await flush();
    act(() => view.state().activateFull());
    await flush();
    const cmds = commands(fake);
    expect(cmds.indexOf('cancel_pill_drag')).toBeGreaterThan(cmds.indexOf('start_pill_drag'));
    expect(cmds.indexOf('cancel_pill_drag')).toBeLessThan(cmds.indexOf('set_window_alpha'));
    expect(view.pill()).toBeNull();
  });

  it('a refused drag puts the window back where the latest request says', async () => {
    const { fake, view } = await inPill();
    fake.fail('start_pill_drag', 'pill drag is only supported on macOS');
    fake.calls.length = 0;
    const pill = view.pill() as HTMLElement;
    fireEvent.pointerDown(pill, { pointerId: 1, button: 0, isPrimary: true, clientX: 5, clientY: 5 });
    fireEvent.pointerMove(pill, { pointerId: 1, clientX: 20, clientY: 5 });
    await flush();
    expect(view.state().placement).toEqual({ mode: 'docked', edge: 'right', y: 300 });
    expect(view.pill()?.classList.contains('ribbon-pill--floating')).toBe(false);
    // A new press works: the gesture was ended.
    fireEvent.pointerDown(pill, { pointerId: 2, button: 0, isPrimary: true, clientX: 5, clientY: 5 });
    fireEvent.pointerUp(pill, { pointerId: 2, clientX: 5, clientY: 5 });
    await flush();
    expect(view.pill()).toBeNull();
  });

  it('a stored floating placement is resolved against the monitors at mount', async () => {
    nativeWindow({ ribbonMode: 'floating', ribbonX: 1420, ribbonY: 950 }, 2);
    const view = mount(false, true);
    await flush();
    expect(view.state().placement).toEqual({ mode: 'docked', edge: 'right', y: 824 });
    expect(view.state().workArea).toEqual({ x: 0, y: 0, width: 1440, height: 900 });
  });

  it('a pill request for a floating placement waits for the monitors to be checked', async () => {
    const { fake } = nativeWindow({ ribbonMode: 'floating', ribbonX: 700, ribbonY: 200 });
    const view = mount(true, true);
    await flush();
    expect(view.state().placement).toEqual({ mode: 'floating', x: 700, y: 200 });
    fake.hold('plugin:window|current_monitor');
    act(() => fake.emit('minimize-intercepted', null));
    await flush();
    expect(fake.callsOf('plugin:window|unminimize')).toEqual([]);
    // The monitor moved: the placement is held inside the new work area before the entry.
    const moved = { ...monitor(1), workArea: { position: { x: 0, y: 0 }, size: { width: 720, height: 900 } } };
    fake.reply('plugin:window|available_monitors', [moved]);
    fake.pending('plugin:window|current_monitor')[0].resolve(moved);
    await flush();
    expect(view.state().placement).toEqual({ mode: 'docked', edge: 'right', y: 200 });
    expect(fake.callsOf('plugin:window|unminimize')).toHaveLength(1);
    expect(fake.lastCall('set_frame_animated').args).toEqual({ x: 684, y: 200, width: 36, height: 76, animate: false });
    expect(view.pill()).not.toBeNull();
  });

  it('unmount in the pill disposes the controller and removes the pill class', async () => {
    const { fake, view } = await inPill();
    fake.calls.length = 0;
    view.unmount();
    await flush();
    expect(fake.callsOf('set_window_alpha').map((c) => c.args)).toEqual([{ target: 1, durationMs: 0 }]);
    expect(document.documentElement.classList.contains('pill-form')).toBe(false);
  });
});
