import { describe, expect, it } from 'vitest';
import {
  cancelPillDrag,
  createWindowAdapter,
  startPillDrag,
  windowHeightFor,
} from '../../src/window/adapter';
import { deferred, fakeNative, type FakeNative } from '../fakes/native';

const OVERLAY = [
  'main_thread_barrier',
  'set_frame_animated',
  'set_fullscreen_auxiliary',
  'set_hover_tracking',
  'set_minimize_interception',
  'set_pill_backplate',
  'set_window_alpha',
  'cancel_pill_drag',
  'write_ribbon_entry_trace',
];
const WINDOW = ['set_size', 'set_decorations', 'set_shadow', 'set_always_on_top', 'set_visible_on_all_workspaces', 'set_focus', 'unminimize'];

/** A native side on which every window command succeeds as it does on this platform. */
function nativeWindow(): FakeNative {
  const fake = fakeNative();
  for (const cmd of OVERLAY) fake.reply(cmd, null);
  for (const cmd of WINDOW) fake.reply(`plugin:window|${cmd}`, null);
  return fake;
}

const sent = (fake: FakeNative) => fake.calls.map((c) => [c.cmd, c.args]);

describe('windowHeightFor', () => {
  it.each([
    [0, 'content', 440],
    [407.2, 'content', 440],
    [440, 'content', 440],
    [520.3, 'content', 521],
    [300, 'outer-frame', 440],
    [408, 'outer-frame', 440],
    [500.5, 'outer-frame', 533],
    [520.3, 'anything else', 521],
  ])('(%s, %s) is %s', (height, mode, expected) => {
    expect(windowHeightFor(height, mode)).toBe(expected);
  });
});

describe('window-overlay commands send exactly the keys they were given', () => {
  it.each([
    ['setFrameAnimated without a duration', (a: ReturnType<typeof createWindowAdapter>) =>
      a.setFrameAnimated({ x: 1, y: 2, width: 36, height: 76 }, false), 'set_frame_animated',
      { x: 1, y: 2, width: 36, height: 76, animate: false }],
    ['setFrameAnimated with a duration', (a: ReturnType<typeof createWindowAdapter>) =>
      a.setFrameAnimated({ x: 1, y: 2, width: 50, height: 76 }, true, 200), 'set_frame_animated',
      { x: 1, y: 2, width: 50, height: 76, animate: true, durationMs: 200 }],
    ['setHoverTracking(true, 7, 9) leaves the restore sequence out', (a: ReturnType<typeof createWindowAdapter>) =>
      a.setHoverTracking(true, 7, 9), 'set_hover_tracking', { enabled: true, entrySequence: 9 }],
    ['setHoverTracking(false, 7)', (a: ReturnType<typeof createWindowAdapter>) => a.setHoverTracking(false, 7),
      'set_hover_tracking', { enabled: false, restoreSequence: 7 }],
    ['setHoverTracking(false)', (a: ReturnType<typeof createWindowAdapter>) => a.setHoverTracking(false),
      'set_hover_tracking', { enabled: false }],
    ['setFullscreenAuxiliary(true)', (a: ReturnType<typeof createWindowAdapter>) => a.setFullscreenAuxiliary(true),
      'set_fullscreen_auxiliary', { enabled: true }],
    ['setFullscreenAuxiliary(false, 0)', (a: ReturnType<typeof createWindowAdapter>) => a.setFullscreenAuxiliary(false, 0),
      'set_fullscreen_auxiliary', { enabled: false, restoreSequence: 0 }],
    ['setPillBackplate(false)', (a: ReturnType<typeof createWindowAdapter>) => a.setPillBackplate(false),
      'set_pill_backplate', { enabled: false }],
    ['setPillBackplate(true, "left", 3)', (a: ReturnType<typeof createWindowAdapter>) => a.setPillBackplate(true, 'left', 3),
      'set_pill_backplate', { enabled: true, edge: 'left', entrySequence: 3 }],
    ['setWindowAlpha(1)', (a: ReturnType<typeof createWindowAdapter>) => a.setWindowAlpha(1),
      'set_window_alpha', { target: 1 }],
    ['setWindowAlpha(0, 140)', (a: ReturnType<typeof createWindowAdapter>) => a.setWindowAlpha(0, 140),
      'set_window_alpha', { target: 0, durationMs: 140 }],
    ['setMinimizeInterception(true)', (a: ReturnType<typeof createWindowAdapter>) => a.setMinimizeInterception(true),
      'set_minimize_interception', { enabled: true }],
    ['traceEntryMarker defaults replace to false', (a: ReturnType<typeof createWindowAdapter>) =>
      a.traceEntryMarker(4, 'frame', 'before'), 'write_ribbon_entry_trace',
      { sequence: 4, operation: 'frame', phase: 'before', replace: false }],
  ])('%s', async (_name, run, cmd, args) => {
    const fake = nativeWindow();
    await run(createWindowAdapter());
    expect(sent(fake)).toEqual([[cmd, args]]);
  });

  it('drag commands: the grab becomes grabX/grabY, cancel has no arguments', async () => {
    const fake = nativeWindow().reply('start_pill_drag', { x: 2800, y: 600 });
    await expect(startPillDrag({ screenX: 11, screenY: 22 })).resolves.toEqual({ x: 2800, y: 600 });
    await cancelPillDrag();
    expect(sent(fake)).toEqual([
      ['start_pill_drag', { grabX: 11, grabY: 22 }],
      ['cancel_pill_drag', {}],
    ]);
  });

  it('a refused drag rejects with the native error text', async () => {
    nativeWindow().fail('start_pill_drag', 'pill drag is only supported on macOS');
    await expect(startPillDrag({ screenX: 1, screenY: 2 })).rejects.toBe('pill drag is only supported on macOS');
  });
});

describe('shell window changes wait for the main-thread barrier', () => {
  it.each([
    ['setShadow', (a: ReturnType<typeof createWindowAdapter>) => a.setShadow(true), 'set_shadow', { value: true }],
    ['setAlwaysOnTop', (a: ReturnType<typeof createWindowAdapter>) => a.setAlwaysOnTop(false), 'set_always_on_top', { value: false }],
    ['setVisibleOnAllWorkspaces', (a: ReturnType<typeof createWindowAdapter>) => a.setVisibleOnAllWorkspaces(true),
      'set_visible_on_all_workspaces', { value: true }],
    ['setFocus', (a: ReturnType<typeof createWindowAdapter>) => a.setFocus(), 'set_focus', {}],
    ['unminimize', (a: ReturnType<typeof createWindowAdapter>) => a.unminimize(), 'unminimize', {}],
    ['setSize', (a: ReturnType<typeof createWindowAdapter>) => a.setSize(400, 521), 'set_size',
      { value: { Logical: { width: 400, height: 521 } } }],
  ])('%s', async (_name, run, cmd, args) => {
    const fake = nativeWindow();
    await run(createWindowAdapter());
    expect(sent(fake)).toEqual([
      [`plugin:window|${cmd}`, { label: 'main', ...args }],
      ['main_thread_barrier', {}],
    ]);
  });

  it('setSize resolves only once the barrier has resolved', async () => {
    const fake = nativeWindow().hold('main_thread_barrier');
    let done = false;
    const resize = createWindowAdapter().setSize(400, 440).then(() => (done = true));
    await Promise.resolve();
    await Promise.resolve();
    expect(fake.pending('main_thread_barrier')).toHaveLength(1);
    expect(done).toBe(false);
    fake.pending('main_thread_barrier')[0].resolve(null);
    await resize;
    expect(done).toBe(true);
  });

  it('a failed shell change rejects with its error and sends no barrier', async () => {
    const fake = nativeWindow().fail('plugin:window|set_size', 'invalid args `value` for command `set_size`');
    await expect(createWindowAdapter().setSize(400, 0)).rejects.toBe('invalid args `value` for command `set_size`');
    expect(fake.callsOf('main_thread_barrier')).toHaveLength(0);
  });

  it('outerPosition gives logical pixels by the window scale factor', async () => {
    nativeWindow().reply('plugin:window|outer_position', { x: 300, y: 150 }).reply('plugin:window|scale_factor', 2);
    await expect(createWindowAdapter().outerPosition()).resolves.toEqual({ x: 150, y: 75 });
  });
});

describe('setDecorations', () => {
  it('enabling without a sequence: the style change and the barrier, nothing traced', async () => {
    const fake = nativeWindow();
    await createWindowAdapter().setDecorations(true);
    expect(sent(fake)).toEqual([
      ['plugin:window|set_decorations', { label: 'main', value: true }],
      ['main_thread_barrier', {}],
    ]);
  });

  it('disabling with a sequence: interception off first, each step bracketed by trace lines', async () => {
    const fake = nativeWindow();
    await createWindowAdapter().setDecorations(false, 5);
    const trace = (operation: string, phase: string) => [
      'write_ribbon_entry_trace',
      { sequence: 5, operation, phase, replace: false },
    ];
    expect(sent(fake)).toEqual([
      trace('decorations.minimize_interception', 'before'),
      ['set_minimize_interception', { enabled: false }],
      trace('decorations.minimize_interception', 'after'),
      trace('decorations.style_mask', 'before'),
      ['plugin:window|set_decorations', { label: 'main', value: false }],
      trace('decorations.style_mask', 'after'),
      trace('decorations.main_thread_barrier', 'before'),
      ['main_thread_barrier', {}],
      trace('decorations.main_thread_barrier', 'after'),
    ]);
  });

  it('a failing step stops the operation without its "after" line', async () => {
    const fake = nativeWindow().fail('plugin:window|set_decorations', 'no window');
    await expect(createWindowAdapter().setDecorations(false, 2)).rejects.toBe('no window');
    const lines = fake.callsOf('write_ribbon_entry_trace').map((c) => `${c.args.operation}:${c.args.phase}`);
    expect(lines).toEqual([
      'decorations.minimize_interception:before',
      'decorations.minimize_interception:after',
      'decorations.style_mask:before',
    ]);
    expect(fake.callsOf('main_thread_barrier')).toHaveLength(0);
  });

  it('a failing trace write is ignored', async () => {
    const fake = nativeWindow().fail('write_ribbon_entry_trace', 'disk full');
    await expect(createWindowAdapter().setDecorations(false, 1)).resolves.toBeUndefined();
    await expect(createWindowAdapter().traceEntryMarker(1, 'entry', 'begin', true)).resolves.toBeUndefined();
    expect(fake.callsOf('main_thread_barrier')).toHaveLength(1);
  });
});

it('every operation except the trace rejects with the underlying error', async () => {
  const d = deferred();
  nativeWindow().reply('set_window_alpha', () => d.promise);
  const alpha = createWindowAdapter().setWindowAlpha(1, 0);
  d.reject('window gone');
  await expect(alpha).rejects.toBe('window gone');
});
