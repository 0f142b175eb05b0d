// Level messages only write a number into a reference: the animated components read it
// when they draw, so a burst of messages schedules no extra draw and no render, under
// reduced motion nothing runs at all, and a settled meter schedules nothing.
import { Profiler, type ReactElement } from 'react';
import { render } from '@testing-library/react';
import { act } from '@testing-library/react';
import { describe, expect, it, onTestFinished, vi } from 'vitest';
import { NumberRef } from '../../../src/levels';
import { RecordingDot, RecordingMicControl, SessionCircle, SetupMicSelector } from '../../../src/views';
import { DRAW_INTERVAL_MS, OPACITY_STEP, PULSE_PERIOD_MS, PULSE_STEP_MS, pulseOpacity, RADIUS_STEP_PX } from '../../../src/views/shared';
import type { LevelRef } from '../../../src/views';
import { easedPulse } from '../../shared/eased-pulse.mjs';
import { manualDraws, prefersReducedMotion, scaleOf } from './motion';

const DEVICES = [{ id: 'a', name: 'A', is_default: true }];
const noop = () => {};

const COMPONENTS: [string, (ref: LevelRef) => ReactElement][] = [
  [
    'SetupMicSelector',
    (ref) => (
      <SetupMicSelector devices={DEVICES} selectedId="a" isMuted={false} onToggleMute={noop} onSelectDevice={noop} micLevelRef={ref} />
    ),
  ],
  [
    'SessionCircle',
    (ref) => (
      <SessionCircle phase="recording" elapsed={1} systemLevelRef={ref} rippleActive uploadProgress={0} uploadStepLabel="" />
    ),
  ],
  [
    'RecordingMicControl',
    (ref) => (
      <RecordingMicControl
        devices={DEVICES}
        selectedId="a"
        isMuted={false}
        micFailed={false}
        pickerDisabled={false}
        onToggleMute={noop}
        onSelectDevice={noop}
        micLevelRef={ref}
      />
    ),
  ],
];

describe.each(COMPONENTS)('%s and level messages', (_name, element) => {
  function mount(ref: LevelRef) {
    let renders = 0;
    render(
      <Profiler id="meter" onRender={() => (renders += 1)}>
        {element(ref)}
      </Profiler>,
    );
    return () => renders;
  }

  it('keeps one draw pending and renders nothing, however many messages arrive', () => {
    const draws = manualDraws();
    const ref = { current: 0 };
    const renders = mount(ref);
    const rendered = renders();
    for (let i = 0; i < 500; i++) ref.current = (i % 7) / 7;
    expect(draws.pending()).toBe(1);
    draws.run(3);
    expect(draws.pending()).toBe(1);
    expect(renders()).toBe(rendered);
  });

  it('schedules nothing at all under reduced motion', () => {
    prefersReducedMotion(true);
    const draws = manualDraws();
    const ref = { current: 0 };
    mount(ref);
    for (let i = 0; i < 500; i++) ref.current = 1;
    expect(draws.pending()).toBe(0);
  });
});

// The setup and recording views' meters with the program's own level reference: once the
// smoothed level has settled they schedule no more draws, a new level starts them again,
// and only changes a pixel can show are written.
// Per meter: its element, its outer ring, that ring's radius in CSS pixels, and what the
// ring shows for a level.
const METERS: [
  string,
  (ref: LevelRef) => ReactElement,
  string,
  number,
  (level: number) => { opacity: number; scale: number },
][] = [
  [
    'SetupMicSelector',
    COMPONENTS[0][1],
    '.mic-pill-ring-3',
    42,
    (level) => {
      const intensity = Math.min(level * 6, 1);
      return { opacity: Math.min(intensity * 0.3, 0.12), scale: 0.9 + intensity * 0.1 };
    },
  ],
  [
    'SessionCircle',
    COMPONENTS[1][1],
    '.timer-ripple-outer',
    102,
    (level) => ({ opacity: Math.min(1, level * 10), scale: 1 + level * 0.12 }),
  ],
  [
    'RecordingMicControl',
    COMPONENTS[2][1],
    '.mic-ripple-outer',
    38.5,
    (level) => {
      const intensity = Math.min(level * 6, 1);
      return { opacity: Math.min(intensity * 0.2, 0.05), scale: 0.9 + intensity * 0.1 };
    },
  ],
];

describe.each(METERS)('%s: draws only while the meter moves', (_name, element, outer, radius, expected) => {
  // Enough draws for any smoothing here to settle from a full swing.
  const SETTLE = 100;

  function setup() {
    const draws = manualDraws();
    const ref = new NumberRef(0);
    const { container } = render(element(ref));
    const ripple = container.querySelector<HTMLElement>(outer)!;
    const writes: string[] = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) writes.push((r.target as HTMLElement).style.cssText);
    });
    observer.observe(container, { attributes: true, attributeFilter: ['style'], subtree: true });
    onTestFinished(() => observer.disconnect());
    const settle = () => {
      for (let i = 0; i < SETTLE && draws.pending() > 0; i++) draws.run();
    };
    const takeWrites = () => {
      observer.takeRecords().forEach((r) => writes.push((r.target as HTMLElement).style.cssText));
      return writes.splice(0).length;
    };
    // A settled meter shows the level's look within a visible step.
    const showsLevel = (level: number) => {
      expect(Math.abs(Number(ripple.style.opacity) - expected(level).opacity)).toBeLessThan(OPACITY_STEP);
      expect(Math.abs(scaleOf(ripple) - expected(level).scale)).toBeLessThan(RADIUS_STEP_PX / radius);
    };
    return { draws, ref, ripple, settle, takeWrites, showsLevel };
  }

  it('stops drawing once a steady level has settled, and starts again on a new one', () => {
    const { draws, ref, ripple, settle, showsLevel } = setup();
    ref.set(0.05);
    settle();
    expect(draws.pending()).toBe(0);
    showsLevel(0.05);

    // The same level again: one draw to find nothing to do.
    ref.set(0.05);
    expect(draws.pending()).toBe(1);
    draws.run();
    expect(draws.pending()).toBe(0);

    // A louder one: draws again, and the ripple follows it.
    const before = scaleOf(ripple);
    ref.set(0.3);
    expect(draws.pending()).toBe(1);
    draws.run(3);
    expect(scaleOf(ripple)).toBeGreaterThan(before);
    settle();
    expect(draws.pending()).toBe(0);
    showsLevel(0.3);

    // Silence brings it back to rest, and it stops there too.
    ref.set(0);
    settle();
    expect(draws.pending()).toBe(0);
    expect(Number(ripple.style.opacity)).toBeCloseTo(0, 2);
  });

  it('writes a change a pixel can show and skips one it cannot', () => {
    const { draws, ref, settle, takeWrites } = setup();
    ref.set(0.05);
    settle();
    takeWrites();
    // A hundred-thousandth of the range moves opacity by far less than 1/255 and the
    // outer ring by far less than a quarter of a pixel.
    ref.set(0.05001);
    settle();
    expect(takeWrites()).toBe(0);
    expect(draws.pending()).toBe(0);
    // A visible step is written, draw by draw as it eases in.
    ref.set(0.06);
    draws.run();
    expect(takeWrites()).toBeGreaterThan(0);
  });

  it('in motion, draws at most once an interval, however soon a level wakes it, and a new level after a rest at once', () => {
    const { draws, ref, settle, takeWrites } = setup();
    ref.set(0.02);
    settle();
    takeWrites();
    // A second of speech: a level every 20 ms, faster than any stream sends them, that
    // changes every 60 ms, so every draw has something new to show.
    const speech = [0.02, 0.05, 0.035, 0.06, 0.025];
    let drawn = 0;
    for (let t = 0; t < 1000; t += 20) {
      ref.set(speech[Math.floor(t / 60) % speech.length]);
      draws.pass(20);
      if (takeWrites() > 0) drawn += 1;
    }
    expect(drawn).toBeLessThanOrEqual(Math.ceil(1000 / DRAW_INTERVAL_MS) + 1);
    expect(drawn).toBeGreaterThanOrEqual(Math.floor(1000 / DRAW_INTERVAL_MS) - 1);
    // A new level the moment the meter has settled waits for the interval: a meter that
    // wakes as soon as it sleeps must not paint more often than one that never sleeps.
    ref.set(0);
    settle();
    takeWrites();
    ref.set(0.3);
    draws.pass(0);
    expect(takeWrites()).toBe(0);
    draws.pass(DRAW_INTERVAL_MS);
    expect(takeWrites()).toBeGreaterThan(0);
    // After a rest of an interval, a new level is drawn at once.
    settle();
    draws.pass(DRAW_INTERVAL_MS);
    takeWrites();
    ref.set(0.1);
    draws.pass(0);
    expect(takeWrites()).toBeGreaterThan(0);
  });

  it('keeps no draw and no subscription once it is gone', () => {
    const draws = manualDraws();
    const ref = new NumberRef(0);
    const { unmount } = render(element(ref));
    unmount();
    expect(draws.pending()).toBe(0);
    ref.set(0.5);
    expect(draws.pending()).toBe(0);
  });

  it('draws nothing while the page is hidden and catches up once it is shown', () => {
    const { draws, ref, ripple, settle, takeWrites, showsLevel } = setup();
    settle();
    takeWrites();
    const hidden = { value: true };
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden.value ? 'hidden' : 'visible') });
    onTestFinished(() => {
      delete (document as { visibilityState?: unknown }).visibilityState;
    });
    for (let t = 0; t < 2000; t += 50) {
      ref.set(0.3);
      draws.pass(50);
    }
    expect(takeWrites()).toBe(0);
    expect(draws.pending()).toBe(0);
    hidden.value = false;
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    draws.run();
    // Two seconds passed: the meter shows the level at once, and rests there.
    showsLevel(0.3);
    settle();
    expect(draws.pending()).toBe(0);
    expect(ripple.style.opacity).not.toBe('');
  });
});

// The recording view's two meters, each fed by its own stream's messages, with whatever
// else is given beside them, and an observer of every style the page writes.
function renderRecordingMeters(beside?: ReactElement) {
  const system = new NumberRef(0);
  const mic = new NumberRef(0);
  const { container } = render(
    <>
      {beside}
      {COMPONENTS[1][1](system)}
      {COMPONENTS[2][1](mic)}
    </>,
  );
  const observer = new MutationObserver(() => {});
  observer.observe(container, { attributes: true, attributeFilter: ['style'], subtree: true });
  onTestFinished(() => observer.disconnect());
  // Speech on both sides for `ms`, each stream's messages 66 ms apart and half an
  // interval out of step with the other's, in steps of 11 ms (a step holds one tick at
  // most, so what is written in a step was written by one tick): `step` is told what
  // each step wrote.
  const speak = (draws: ReturnType<typeof manualDraws>, ms: number, step: (written: MutationRecord[]) => void) => {
    for (let t = 0; t < ms; t += 11) {
      const loud = Math.floor(t / 132) % 2 === 0;
      if (t % 66 === 0) system.set(loud ? 0.02 : 0.1);
      if (t % 66 === 33) mic.set(loud ? 0.1 : 0.02);
      draws.pass(11);
      step(observer.takeRecords());
    }
  };
  return { container, observer, speak };
}

// The recording view shows two meters at once, each fed by its own stream's messages,
// which arrive out of step. Were each meter to keep its own timer, the page would paint
// for each of them apart; they draw at the same moments.
it('two meters in motion draw together, at most once an interval', () => {
  const draws = manualDraws();
  const { observer, speak } = renderRecordingMeters();
  for (let i = 0; i < 100 && draws.pending() > 0; i++) draws.run();
  observer.takeRecords();
  // A second of speech on both sides: the moments anything is drawn.
  const moments = new Set<number>();
  speak(draws, 1000, (written) => {
    if (written.length > 0) moments.add(performance.now());
  });
  expect(moments.size).toBeGreaterThan(0);
  expect(moments.size).toBeLessThanOrEqual(Math.ceil(1000 / DRAW_INTERVAL_MS) + 1);
  expect(draws.pending()).toBe(1);
});

// The recording dot pulses from script on the meters' ticks: under speech the page
// paints for the dot and both meters at once, never for the dot alone between them.
describe('the recording dot', () => {
  it('holds the eased pulse from full opacity to 0.4 and back in steps of 100 ms', () => {
    let changes = 0;
    for (let t = 0; t < 2 * PULSE_PERIOD_MS; t += 1) {
      expect(Math.abs(pulseOpacity(t) - easedPulse((t % PULSE_PERIOD_MS) / PULSE_PERIOD_MS))).toBeLessThanOrEqual(0.11);
      if (t > 0 && pulseOpacity(t) !== pulseOpacity(t - 1)) {
        changes += 1;
        expect(t % PULSE_STEP_MS).toBe(0);
      }
    }
    expect(changes).toBe((2 * PULSE_PERIOD_MS) / PULSE_STEP_MS - 1);
    expect([pulseOpacity(0), pulseOpacity(PULSE_PERIOD_MS / 2), pulseOpacity(PULSE_PERIOD_MS)]).toEqual([1, 0.4, 1]);
  });

  it('draws every step once and in order though each timer runs late', () => {
    // A busy page runs each timer 0 to 9 ms late; the lateness must not add up, or the
    // ticks drift across the steps and one is now and then never drawn.
    let now = 0;
    let nextId = 1;
    const timers = new Map<number, { at: number; fn: () => void }>();
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    vi.stubGlobal('setTimeout', (fn: () => void, ms = 0) => {
      timers.set(nextId, { at: now + ms, fn });
      return nextId++;
    });
    vi.stubGlobal('clearTimeout', (id: number) => timers.delete(id));
    onTestFinished(() => {
      vi.unstubAllGlobals();
      vi.restoreAllMocks();
    });
    const { container, unmount } = render(<RecordingDot />);
    const dot = container.querySelector<HTMLElement>('.recording-dot')!;
    const drawn: string[] = [];
    for (let fired = 0; fired < 300; fired++) {
      const [id, next] = [...timers].reduce((a, b) => (b[1].at < a[1].at ? b : a));
      timers.delete(id);
      now = next.at + ((fired * 7) % 10);
      act(() => next.fn());
      if (dot.style.opacity !== drawn.at(-1)) drawn.push(dot.style.opacity);
    }
    unmount();
    const steps = drawn.map((_, k) => String(pulseOpacity(k * PULSE_STEP_MS)));
    expect(drawn).toEqual(steps);
    expect(drawn.length).toBeGreaterThanOrEqual(295);
  });

  it('draws its steps on the ticks the meters draw on, at most ten a second', () => {
    const draws = manualDraws();
    const { container, speak } = renderRecordingMeters(<RecordingDot />);
    const dot = container.querySelector<HTMLElement>('.recording-dot')!;
    const dotMoments: number[] = [];
    const meterMoments = new Set<number>();
    // Two seconds of speech on both sides.
    const ticks = new Set<number>();
    speak(draws, 2000, (written) => {
      for (const r of written) {
        ticks.add(performance.now());
        if (r.target === dot) dotMoments.push(performance.now());
        else meterMoments.add(performance.now());
      }
    });
    expect(dotMoments.length).toBeGreaterThanOrEqual(15);
    expect(dotMoments.length).toBeLessThanOrEqual(21);
    // Every step of the dot came with a draw of the meters.
    expect(dotMoments.filter((t) => !meterMoments.has(t))).toEqual([]);
    expect(ticks.size).toBeLessThanOrEqual(Math.ceil(2000 / DRAW_INTERVAL_MS) + 1);
  });

  it('stays still under reduced motion, and stops with the recording', () => {
    prefersReducedMotion(true);
    const draws = manualDraws();
    const { container, unmount } = render(<RecordingDot />);
    expect(draws.pending()).toBe(0);
    expect(container.querySelector<HTMLElement>('.recording-dot')!.style.opacity).toBe('');
    unmount();
    expect(draws.pending()).toBe(0);
  });
});
