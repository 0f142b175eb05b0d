import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WindowAdapter } from '../../src/window/adapter';
import {
  applyPillFormClass,
  createWindowFormController,
  type FormRequest,
  type WindowFormController,
} from '../../src/window/controller';
import type { PillPlacement, WorkArea } from '../../src/window/geometry';
import { deferred, type Deferred } from '../fakes/native';

// A window adapter that records every call as text and can be told to fail or hold
// any operation.
type Op = keyof WindowAdapter;

function scriptedAdapter(position = { x: 520, y: 230 }) {
  const log: string[] = [];
  const failures = new Map<Op, number>();
  const holds = new Map<Op, Deferred<unknown>[]>();
  const holding = new Set<Op>();
  const text = (value: unknown) => (value === undefined ? '_' : JSON.stringify(value));
  const record = (op: Op) =>
    (...args: unknown[]) => {
      while (args.length > 0 && args[args.length - 1] === undefined) args.pop();
      log.push(`${op}(${args.map(text).join(', ')})`);
      const left = failures.get(op) ?? 0;
      if (left > 0) {
        failures.set(op, left - 1);
        return Promise.reject(`${op} failed`);
      }
      if (holding.has(op)) {
        const d = deferred<unknown>();
        holds.set(op, [...(holds.get(op) ?? []), d]);
        return d.promise;
      }
      return Promise.resolve(op === 'outerPosition' ? position : undefined);
    };
  const ops: Op[] = [
    'traceEntryMarker', 'setDecorations', 'setShadow', 'setSize', 'setFrameAnimated', 'setAlwaysOnTop',
    'setVisibleOnAllWorkspaces', 'setFullscreenAuxiliary', 'setHoverTracking', 'setMinimizeInterception',
    'setPillBackplate', 'setWindowAlpha', 'setFocus', 'unminimize', 'outerPosition',
  ];
  const adapter = Object.fromEntries(ops.map((op) => [op, record(op)])) as unknown as WindowAdapter;
  return {
    adapter,
    log,
    /** The window operations, without the trace lines. */
    steps: () => log.filter((line) => !line.startsWith('traceEntryMarker')),
    traces: () => log.filter((line) => line.startsWith('traceEntryMarker')),
    fail: (op: Op, times = Infinity) => failures.set(op, times),
    hold: (op: Op) => holding.add(op),
    release: (op: Op) => {
      holding.delete(op);
      for (const d of holds.get(op) ?? []) d.resolve(undefined);
      holds.set(op, []);
    },
    clear: () => log.splice(0),
  };
}

const area: WorkArea = { x: 0, y: 25, width: 1440, height: 875 };
const dockedRight: PillPlacement = { mode: 'docked', edge: 'right', y: 300 };

function req(over: Partial<FormRequest> = {}): FormRequest {
  return {
    form: 'full',
    hovered: false,
    placement: dockedRight,
    workArea: area,
    animate: true,
    fastRestore: false,
    reassertEpoch: 0,
    ...over,
  };
}
const pill = (over: Partial<FormRequest> = {}) => req({ form: 'pill', reassertEpoch: 1, ...over });

const settle = async () => {
  for (let i = 0; i < 400; i++) await Promise.resolve();
};

/** A controller whose App swaps the content at once unless told otherwise. */
function setup(options: { swapReady?: boolean; withSwap?: boolean } = {}) {
  const win = scriptedAdapter();
  const events: string[] = [];
  const swapReady = options.swapReady ?? true;
  const controller: WindowFormController = createWindowFormController(win.adapter, {
    onAppliedForm: (form) => events.push(`applied ${form}`),
    onContentSwap:
      options.withSwap === false
        ? undefined
        : (form, generation) => {
            win.log.push(`swap(${form}, ${generation})`);
            if (swapReady) queueMicrotask(() => controller.contentReady(generation));
          },
    onPillEntryFailed: (generation) => events.push(`entry failed ${generation}`),
  });
  return { win, events, controller };
}

/** Brings a controller into the pill form (generation 2) and clears the logs. */
async function inPill(options: Parameters<typeof setup>[0] = {}, request: FormRequest = pill()) {
  const s = setup(options);
  s.controller.request(req());
  s.controller.request(request);
  await settle();
  expect(s.events).toEqual(['applied full', 'applied pill']);
  s.win.clear();
  s.events.length = 0;
  return s;
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the first full request', () => {
  it('is adopted with no window call and reported once', () => {
    const { win, events, controller } = setup();
    controller.request(req());
    expect(win.log).toEqual([]);
    expect(events).toEqual(['applied full']);
    expect(controller.appliedForm()).toBe('full');
  });

  it('disposal then makes the window opaque once, and nothing else', async () => {
    const { win, events, controller } = setup();
    controller.request(req());
    controller.dispose();
    controller.dispose();
    controller.request(pill());
    await settle();
    expect(win.log).toEqual(['setWindowAlpha(1, 0)']);
    expect(events).toEqual(['applied full']);
  });

  it('a later full request needs no window call either', async () => {
    const { win, controller } = setup();
    controller.request(req());
    controller.request(req({ fastRestore: true, animate: false }));
    await settle();
    expect(win.log).toEqual([]);
  });
});

describe('pill entry', () => {
  it('runs every step in order, swaps the content before showing the window and reports "pill"', async () => {
    const { win, events, controller } = setup();
    controller.request(req());
    controller.request(pill());
    await settle();
    expect(win.steps()).toEqual([
      'unminimize()',
      'setWindowAlpha(0, 140)',
      'outerPosition()',
      'setDecorations(false, 2)',
      'setShadow(false)',
      'setAlwaysOnTop(true)',
      'setVisibleOnAllWorkspaces(true)',
      'setFullscreenAuxiliary(true)',
      'setHoverTracking(true, _, 2)',
      'setPillBackplate(true, "right", 2)',
      'setFrameAnimated({"x":1404,"y":300,"width":36,"height":76}, false)',
      'swap(pill, 2)',
      'setWindowAlpha(1, 150)',
    ]);
    expect(events).toEqual(['applied full', 'applied pill']);
    expect(controller.appliedForm()).toBe('pill');
  });

  it('traces each named step under its generation, starting the trace afresh', async () => {
    const { win, controller } = setup();
    controller.request(req());
    controller.request(pill());
    await settle();
    const names = [
      'unminimize', 'alpha_hide', 'outer_position', 'decorations', 'shadow', 'always_on_top', 'all_workspaces',
      'fullscreen_auxiliary', 'hover_tracking', 'backplate', 'frame', 'content_ready', 'alpha_show',
    ];
    expect(win.traces()).toEqual([
      'traceEntryMarker(2, "entry", "begin", true)',
      ...names.flatMap((name) => [`traceEntryMarker(2, "${name}", "before")`, `traceEntryMarker(2, "${name}", "after")`]),
    ]);
  });

  it('with reduced motion the alpha steps take no time', async () => {
    const { win, controller } = setup();
    controller.request(req());
    controller.request(pill({ animate: false }));
    await settle();
    expect(win.steps().filter((s) => s.startsWith('setWindowAlpha'))).toEqual([
      'setWindowAlpha(0, 0)',
      'setWindowAlpha(1, 0)',
    ]);
  });

  it('a first request that is already "pill" enters at once', async () => {
    const { win, events, controller } = setup();
    controller.request(pill());
    await settle();
    expect(win.steps()[0]).toBe('unminimize()');
    expect(events).toEqual(['applied pill']);
  });

  it('without a content-swap callback the swap completes at once', async () => {
    const { win, events, controller } = setup({ withSwap: false });
    controller.request(req());
    controller.request(pill());
    await settle();
    expect(win.steps().at(-1)).toBe('setWindowAlpha(1, 150)');
    expect(events).toEqual(['applied full', 'applied pill']);
  });

  it('a new reassertEpoch re-runs the entry without forgetting the full window position', async () => {
    const { win, events, controller } = await inPill();
    controller.request(pill({ reassertEpoch: 2 }));
    await settle();
    expect(win.steps()).not.toContain('outerPosition()');
    expect(win.steps()[0]).toBe('unminimize()');
    expect(events).toEqual(['applied pill']);
    win.clear();
    controller.request(req());
    await settle();
    expect(win.steps()).toContain('setFrameAnimated({"x":520,"y":230,"width":400,"height":440}, false)');
  });

  it('two quick requests during an entry: the entry finishes, then the newest is applied as an update', async () => {
    const { win, events, controller } = setup();
    win.hold('setShadow');
    controller.request(req());
    controller.request(pill());
    await settle();
    controller.request(pill({ hovered: true }));
    controller.request(pill({ hovered: false, placement: { mode: 'docked', edge: 'right', y: 500 } }));
    win.release('setShadow');
    await settle();
    const after = win.steps().slice(win.steps().indexOf('setShadow(false)'));
    expect(after).toEqual([
      'setShadow(false)',
      'setAlwaysOnTop(true)',
      'setVisibleOnAllWorkspaces(true)',
      'setFullscreenAuxiliary(true)',
      'setHoverTracking(true, _, 2)',
      'setPillBackplate(true, "right", 2)',
      'setFrameAnimated({"x":1404,"y":300,"width":36,"height":76}, false)',
      'swap(pill, 2)',
      'setWindowAlpha(1, 150)',
      'setFrameAnimated({"x":1404,"y":500,"width":36,"height":76}, true, 200)',
    ]);
    expect(events).toEqual(['applied full', 'applied pill']);
  });

  it('a newer request equivalent to the entered one is reported without another window call', async () => {
    const { win, events, controller } = setup();
    win.hold('setShadow');
    controller.request(req());
    controller.request(pill());
    await settle();
    controller.request(pill({ animate: false }));
    win.release('setShadow');
    await settle();
    expect(win.steps().filter((s) => s.startsWith('setFrameAnimated'))).toHaveLength(1);
    expect(events).toEqual(['applied full', 'applied pill']);
  });
});

describe('pill update', () => {
  it.each([
    [
      'hovering a docked pill animates over 200 ms',
      pill(),
      pill({ hovered: true }),
      ['setFrameAnimated({"x":1390,"y":300,"width":50,"height":76}, true, 200)'],
    ],
    [
      'hovered floating to unhovered floating collapses at once',
      pill({ hovered: true, placement: { mode: 'floating', x: 600, y: 400 } }),
      pill({ hovered: false, placement: { mode: 'floating', x: 600, y: 400 } }),
      ['setFrameAnimated({"x":600,"y":400,"width":36,"height":76}, false)'],
    ],
    [
      'docked left to docked right switches the backplate before the frame moves',
      pill({ placement: { mode: 'docked', edge: 'left', y: 300 } }),
      pill(),
      ['setPillBackplate(true, "right")', 'setFrameAnimated({"x":1404,"y":300,"width":36,"height":76}, true, 200)'],
    ],
    [
      'with reduced motion the move is not animated',
      pill(),
      pill({ placement: { mode: 'docked', edge: 'right', y: 100 }, animate: false }),
      ['setFrameAnimated({"x":1404,"y":100,"width":36,"height":76}, false, 200)'],
    ],
  ])('%s', async (_name, from, to, steps) => {
    const { win, events, controller } = await inPill({}, from);
    controller.request(to);
    await settle();
    expect(win.steps()).toEqual(steps);
    expect(events).toEqual(['applied pill']);
  });
});

describe('full restore', () => {
  const restore = (hide: string, show: string) => [
    `setWindowAlpha(0, ${hide})`,
    'setHoverTracking(false, 3)',
    'setFullscreenAuxiliary(false, 3)',
    'setVisibleOnAllWorkspaces(false)',
    'setAlwaysOnTop(false)',
    'setDecorations(true)',
    'setFrameAnimated({"x":520,"y":230,"width":400,"height":440}, false)',
    'setPillBackplate(false)',
    'setShadow(true)',
    'swap(full, 3)',
    `setWindowAlpha(1, ${show})`,
    'setFocus()',
  ];

  it.each([
    ['after a click it fades in over 150 ms', req(), restore('140', '150')],
    ['after a focus gain it shows at once', req({ fastRestore: true }), restore('140', '0')],
    ['with reduced motion both fades take no time', req({ animate: false }), restore('0', '0')],
  ])('%s', async (_name, request, steps) => {
    const { win, events, controller } = await inPill();
    controller.request(request);
    await settle();
    expect(win.steps()).toEqual(steps);
    expect(win.traces()).toEqual([]);
    expect(events).toEqual(['applied full']);
    expect(controller.appliedForm()).toBe('full');
  });
});

describe('recovery', () => {
  const recoverySteps = [
    'setWindowAlpha(1, 0)',
    'setHoverTracking(false)',
    'setFullscreenAuxiliary(false)',
    'setVisibleOnAllWorkspaces(false)',
    'setAlwaysOnTop(false)',
    'setDecorations(true)',
    'setFrameAnimated({"x":520,"y":230,"width":400,"height":440}, true)',
    'setPillBackplate(false)',
    'setShadow(true)',
  ];

  it('a failing entry step is traced as an error, the window recovers, and the App hears "full" and the failure', async () => {
    const { win, events, controller } = setup();
    win.fail('setShadow', 1);
    controller.request(req());
    controller.request(pill());
    await settle();
    expect(win.traces().slice(-2)).toEqual([
      'traceEntryMarker(2, "shadow", "before")',
      'traceEntryMarker(2, "shadow", "error")',
    ]);
    expect(win.steps().slice(win.steps().indexOf('setShadow(false)') + 1)).toEqual(recoverySteps);
    expect(events).toEqual(['applied full', 'entry failed 2']);
    expect(controller.appliedForm()).toBe('full');
  });

  it('a failing restore recovers with the focus', async () => {
    const { win, events, controller } = await inPill();
    win.fail('setAlwaysOnTop', 1);
    controller.request(req());
    await settle();
    expect(win.steps().slice(win.steps().indexOf('setAlwaysOnTop(false)') + 1)).toEqual([
      ...recoverySteps,
      'setFocus()',
    ]);
    expect(events).toEqual(['applied full']);
  });

  it('opacity that cannot be restored: 3 tries, then one more after 1,000 ms, and the recovery waits for the next request', async () => {
    const { win, events, controller } = setup();
    win.fail('setWindowAlpha');
    controller.request(req());
    controller.request(pill());
    await settle();
    const alphaCalls = () => win.steps().filter((s) => s === 'setWindowAlpha(1, 0)').length;
    // The hide step is the first to fail; nothing was moved yet.
    expect(win.steps()).toEqual([
      'unminimize()',
      'setWindowAlpha(0, 140)',
      'setWindowAlpha(1, 0)',
      'setWindowAlpha(1, 0)',
      'setWindowAlpha(1, 0)',
    ]);
    expect(events).toEqual(['applied full']);
    await vi.advanceTimersByTimeAsync(999);
    expect(alphaCalls()).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(alphaCalls()).toBe(4);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(alphaCalls()).toBe(4);

    // The next request runs the pending recovery first; now the window answers.
    win.fail('setWindowAlpha', 0);
    win.clear();
    controller.request(req());
    await settle();
    expect(win.steps()).toEqual([
      'setWindowAlpha(1, 0)',
      'setHoverTracking(false)',
      'setFullscreenAuxiliary(false)',
      'setVisibleOnAllWorkspaces(false)',
      'setAlwaysOnTop(false)',
      'setDecorations(true)',
      'setPillBackplate(false)',
      'setShadow(true)',
    ]);
    // The recovery is the one of the failed pill request, which does not take the focus.
    expect(events).toEqual(['applied full', 'applied full']);
    expect(controller.appliedForm()).toBe('full');
  });

  it('the fail-safe is dropped when a newer request arrives before it fires', async () => {
    const { win, controller } = setup();
    win.fail('unminimize', 1);
    win.fail('setWindowAlpha', Infinity);
    controller.request(req());
    controller.request(pill());
    await settle();
    win.hold('setWindowAlpha');
    win.fail('setWindowAlpha', 0);
    controller.request(req());
    await settle();
    win.clear();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(win.steps()).toEqual([]);
  });

  it('a content swap that is never reported ready fails after 1,000 ms and the window recovers', async () => {
    const { win, events, controller } = setup({ swapReady: false });
    controller.request(req());
    controller.request(pill());
    await settle();
    expect(win.steps().at(-1)).toBe('swap(pill, 2)');
    await vi.advanceTimersByTimeAsync(999);
    expect(win.steps().at(-1)).toBe('swap(pill, 2)');
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(win.traces().at(-1)).toBe('traceEntryMarker(2, "content_ready", "error")');
    expect(win.steps().slice(win.steps().indexOf('swap(pill, 2)') + 1)).toEqual(recoverySteps);
    expect(events).toEqual(['applied full', 'entry failed 2']);
  });

  it('readiness for another generation does not complete the swap', async () => {
    const { win, events, controller } = setup({ swapReady: false });
    controller.request(req());
    controller.request(pill());
    await settle();
    controller.contentReady(1);
    await settle();
    expect(events).toEqual(['applied full']);
    controller.contentReady(2);
    await settle();
    expect(win.steps().at(-1)).toBe('setWindowAlpha(1, 150)');
    expect(events).toEqual(['applied full', 'applied pill']);
  });

  it('a content-swap callback that throws fails the step at once', async () => {
    const win = scriptedAdapter();
    const events: string[] = [];
    const controller = createWindowFormController(win.adapter, {
      onAppliedForm: (form) => events.push(`applied ${form}`),
      onContentSwap: () => {
        throw new Error('render failed');
      },
      onPillEntryFailed: (g) => events.push(`entry failed ${g}`),
    });
    controller.request(req());
    controller.request(pill());
    await settle();
    expect(events).toEqual(['applied full', 'entry failed 2']);
  });

  it('no entry failure is reported when a newer request arrived during the recovery', async () => {
    const { win, events, controller } = setup();
    win.fail('setShadow', 1);
    win.hold('setHoverTracking');
    controller.request(req());
    controller.request(pill());
    await settle();
    controller.request(req());
    win.release('setHoverTracking');
    await settle();
    expect(events.filter((e) => e.startsWith('entry failed'))).toEqual([]);
    expect(controller.appliedForm()).toBe('full');
  });
});

describe('disposal', () => {
  it('during an entry stops after the current step and restores opacity at once and after the loop', async () => {
    const { win, events, controller } = setup();
    win.hold('setAlwaysOnTop');
    controller.request(req());
    controller.request(pill());
    await settle();
    win.clear();
    controller.dispose();
    expect(win.steps()).toEqual(['setWindowAlpha(1, 0)']);
    win.release('setAlwaysOnTop');
    await settle();
    expect(win.steps()).toEqual(['setWindowAlpha(1, 0)', 'setWindowAlpha(1, 0)']);
    expect(win.traces()).toEqual(['traceEntryMarker(2, "always_on_top", "after")']);
    expect(events).toEqual(['applied full']);
  });

  it('during a content swap fails the waiter and reports nothing more', async () => {
    const { win, events, controller } = setup({ swapReady: false });
    controller.request(req());
    controller.request(pill());
    await settle();
    win.clear();
    controller.dispose();
    await settle();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(win.steps()).toEqual(['setWindowAlpha(1, 0)', 'setWindowAlpha(1, 0)']);
    expect(events).toEqual(['applied full']);
  });

  it('errors of the final opacity call are ignored', async () => {
    const { win, controller } = setup();
    win.fail('setWindowAlpha');
    controller.request(req());
    expect(() => controller.dispose()).not.toThrow();
    await settle();
  });
});

describe('applyPillFormClass', () => {
  it('marks the document only for the pill form', () => {
    applyPillFormClass('pill');
    expect(document.documentElement.classList.contains('pill-form')).toBe(true);
    applyPillFormClass('full');
    expect(document.documentElement.classList.contains('pill-form')).toBe(false);
  });
});
