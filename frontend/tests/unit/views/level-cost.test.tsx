// Level messages only write a number into a reference: the animated components read it
// on animation frames, so a burst of messages schedules no extra frame and no render,
// under reduced motion nothing runs at all, and a settled meter asks for no frame.
import { Profiler, type ReactElement } from 'react';
import { render } from '@testing-library/react';
import { describe, expect, it, onTestFinished } from 'vitest';
import { NumberRef } from '../../../src/levels';
import { RecordingMicControl, SessionCircle, SetupMicSelector } from '../../../src/views';
import { FRAMES_PER_DRAW, OPACITY_STEP, RADIUS_STEP_PX } from '../../../src/views/shared';
import type { LevelRef } from '../../../src/views';
import { manualFrames, prefersReducedMotion, scaleOf } from './motion';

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

  it('keeps one frame pending and renders nothing, however many messages arrive', () => {
    const frames = manualFrames();
    const ref = { current: 0 };
    const renders = mount(ref);
    const requested = frames.requested();
    const rendered = renders();
    for (let i = 0; i < 500; i++) ref.current = (i % 7) / 7;
    expect(frames.requested()).toBe(requested);
    expect(frames.pending()).toBe(1);
    frames.run(3);
    expect(frames.requested()).toBe(requested + 3);
    expect(renders()).toBe(rendered);
  });

  it('asks for no frame at all under reduced motion', () => {
    prefersReducedMotion(true);
    const frames = manualFrames();
    const ref = { current: 0 };
    mount(ref);
    for (let i = 0; i < 500; i++) ref.current = 1;
    expect(frames.requested()).toBe(0);
  });
});

// The setup and recording views' meters with the program's own level reference: once the smoothed
// level has settled they ask for no more frames, a new level starts them again, and
// only changes a pixel can show are written.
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

describe.each(METERS)('%s: frames only while the meter moves', (_name, element, outer, radius, expected) => {
  // Enough frames for any smoothing here to settle from a full swing (0.82^100 < 1e-8).
  const SETTLE = 100;

  function setup() {
    const frames = manualFrames();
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
      for (let i = 0; i < SETTLE && frames.pending() > 0; i++) frames.run();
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
    return { frames, ref, ripple, settle, takeWrites, showsLevel };
  }

  it('stops asking for frames once a steady level has settled, and starts again on a new one', () => {
    const { frames, ref, ripple, settle, showsLevel } = setup();
    ref.set(0.05);
    settle();
    expect(frames.pending()).toBe(0);
    showsLevel(0.05);

    // The same level again: a frame or two to find nothing to do.
    ref.set(0.05);
    expect(frames.pending()).toBe(1);
    frames.run();
    expect(frames.pending()).toBe(0);

    // A louder one: frames again, and the ripple follows it.
    const before = scaleOf(ripple);
    ref.set(0.3);
    expect(frames.pending()).toBe(1);
    frames.run(3);
    expect(scaleOf(ripple)).toBeGreaterThan(before);
    settle();
    expect(frames.pending()).toBe(0);
    showsLevel(0.3);

    // Silence brings it back to rest, and it stops there too.
    ref.set(0);
    settle();
    expect(frames.pending()).toBe(0);
    expect(Number(ripple.style.opacity)).toBeCloseTo(0, 2);
  });

  it('writes a change a pixel can show and skips one it cannot', () => {
    const { frames, ref, settle, takeWrites } = setup();
    ref.set(0.05);
    settle();
    takeWrites();
    // A hundred-thousandth of the range moves opacity by far less than 1/255 and the
    // outer ring by far less than a quarter of a pixel.
    ref.set(0.05001);
    settle();
    expect(takeWrites()).toBe(0);
    expect(frames.pending()).toBe(0);
    // A visible step is written, frame by frame as it eases in.
    ref.set(0.06);
    frames.run();
    expect(takeWrites()).toBeGreaterThan(0);
  });

  it('in motion, draws on one frame in two, and a new level after a rest at once', () => {
    const { frames, ref, settle, takeWrites } = setup();
    ref.set(0.02);
    settle();
    takeWrites();
    // A level that keeps changing, as under speech.
    let drawn = 0;
    for (let i = 0; i < 40; i++) {
      ref.set(Math.floor(i / 2) % 2 === 0 ? 0.1 : 0.02);
      frames.run();
      if (takeWrites() > 0) drawn += 1;
    }
    expect(drawn).toBe(40 / FRAMES_PER_DRAW);
    ref.set(0);
    settle();
    takeWrites();
    ref.set(0.3);
    frames.run();
    expect(takeWrites()).toBeGreaterThan(0);
  });

  it('keeps no frame and no subscription once it is gone', () => {
    const frames = manualFrames();
    const ref = new NumberRef(0);
    const { unmount } = render(element(ref));
    unmount();
    expect(frames.pending()).toBe(0);
    ref.set(0.5);
    expect(frames.pending()).toBe(0);
  });
});

// The recording view shows two meters at once, each fed by its own stream's messages,
// which arrive out of step. Were each meter to keep its own one frame in two, the page
// would paint on every frame; they draw on the same frames.
it('two meters in motion draw on the same frames, one in FRAMES_PER_DRAW', () => {
  const frames = manualFrames();
  const system = new NumberRef(0);
  const mic = new NumberRef(0);
  const { container } = render(
    <>
      {COMPONENTS[1][1](system)}
      {COMPONENTS[2][1](mic)}
    </>,
  );
  const observer = new MutationObserver(() => {});
  observer.observe(container, { attributes: true, attributeFilter: ['style'], subtree: true });
  onTestFinished(() => observer.disconnect());
  for (let i = 0; i < 100 && frames.pending() > 0; i++) frames.run();
  observer.takeRecords();
  // The microphone's meter wakes one frame after the system's, then both keep moving.
  system.set(0.1);
  frames.run();
  mic.set(0.1);
  observer.takeRecords();
  let drawn = 0;
  for (let i = 0; i < 40; i++) {
    const loud = Math.floor(i / 3) % 2 === 0;
    if (i % 3 === 0) system.set(loud ? 0.02 : 0.1);
    if (i % 3 === 1) mic.set(loud ? 0.1 : 0.02);
    frames.run();
    if (observer.takeRecords().length > 0) drawn += 1;
  }
  expect(drawn).toBe(40 / FRAMES_PER_DRAW);
  expect(frames.pending()).toBe(1);
});
