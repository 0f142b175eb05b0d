// The upload step the session circle shows, frame by frame: every commit the probe
// sees is what the next painted frame draws, so the step and its ring position must
// never move back, from the first frame of the upload view on, and each step stays at
// least 400 ms.
import { act, render } from '@testing-library/react';
import { useLayoutEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type ProgressStep, progressFraction, progressSteps } from '../../src/app/flow';
import { MIN_STEP_DISPLAY_MS, useProgressDisplay } from '../../src/app/useProgressDisplay';

interface Inputs {
  active: boolean;
  keepDisplayed: boolean;
  current: ProgressStep | null;
  reducedMotion: boolean;
}

interface Painted {
  at: number;
  step: ProgressStep | null;
  progress: number;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
});

afterEach(() => {
  vi.useRealTimers();
});

/** Renders the hook as the App does and records what each commit would paint. */
function probe(allSteps: ProgressStep[], first: Inputs) {
  const painted: Painted[] = [];
  const streams = allSteps.filter((s) => s === 'uploading_tab' || s === 'uploading_mic');
  function Circle(props: Inputs) {
    const step = useProgressDisplay({ ...props, allSteps });
    useLayoutEffect(() => {
      painted.push({ at: performance.now(), step, progress: progressFraction(step, streams) });
    });
    return null;
  }
  const view = render(<Circle {...first} />);
  return {
    painted,
    set: (inputs: Inputs) => act(() => view.rerender(<Circle {...inputs} />)),
    /** Runs the page's frames and timers for `ms`, one animation frame (16 ms) at a time. */
    run: (ms: number) => {
      for (let t = 0; t < ms; t += 16) act(() => vi.advanceTimersToNextFrame());
    },
  };
}

/** The painted frames from the first that shows `from` on: each distinct step in order,
 *  with how long it stayed. */
function runs(painted: Painted[]) {
  const out: { step: ProgressStep | null; from: number; to: number }[] = [];
  for (const p of painted) {
    const last = out.at(-1);
    if (last && last.step === p.step) last.to = p.at;
    else {
      if (last) last.to = p.at;
      out.push({ step: p.step, from: p.at, to: p.at });
    }
  }
  return out;
}

const idle = { active: false, keepDisplayed: false, current: null, reducedMotion: false } satisfies Inputs;

describe('upload progress display', () => {
  const both = progressSteps(true, true, false);
  const cases: {
    name: string;
    steps: ProgressStep[];
    before?: Inputs;
    /** What the App passes, in turn, with the time the upload takes before each. */
    then: (Inputs & { after?: number })[];
    shown: (ProgressStep | null)[];
  }[] = [
    {
      name: 'the upload view entered after the upload (both tracks)',
      steps: both,
      before: { ...idle, current: 'creating_session' },
      then: [{ ...idle, active: true, current: 'creating_session' }],
      shown: ['uploading_tab', 'uploading_mic', 'creating_session'],
    },
    {
      name: 'the same with reduced motion',
      steps: both,
      before: { ...idle, current: 'creating_session', reducedMotion: true },
      then: [{ ...idle, active: true, current: 'creating_session', reducedMotion: true }],
      shown: ['uploading_tab', 'uploading_mic', 'creating_session'],
    },
    {
      name: 'the upload view entered after the upload (microphone only)',
      steps: progressSteps(false, true, false),
      before: { ...idle, current: 'creating_session' },
      then: [{ ...idle, active: true, current: 'creating_session' }],
      shown: ['uploading_mic', 'creating_session'],
    },
    {
      name: 'the session request answering at once: straight to the done view',
      steps: both,
      before: { ...idle, current: 'creating_session' },
      then: [
        { ...idle, active: true, current: 'creating_session' },
        { ...idle, active: true, keepDisplayed: true, current: 'done', after: 30 },
      ],
      shown: ['uploading_tab', 'uploading_mic', 'creating_session', 'done'],
    },
    {
      name: 'steps reported one by one, faster than they may show',
      steps: both,
      then: [
        { ...idle, active: true, current: 'uploading_tab' },
        { ...idle, active: true, current: 'uploading_mic', after: 50 },
        { ...idle, active: true, current: 'creating_session', after: 50 },
        { ...idle, active: true, keepDisplayed: true, current: 'done', after: 50 },
      ],
      shown: ['uploading_tab', 'uploading_mic', 'creating_session', 'done'],
    },
  ];

  it.each(cases)('$name: the shown step and ring never move back, and each step stays', ({ steps, before, then, shown }) => {
    const circle = probe(steps, before ?? idle);
    const start = circle.painted.length;
    for (const { after = 0, ...inputs } of then) {
      circle.run(after);
      circle.set(inputs);
    }
    circle.run(MIN_STEP_DISPLAY_MS * (steps.length + 1));
    const upload = circle.painted.slice(start);

    // From the first frame of the upload on, nothing moves back.
    for (let i = 1; i < upload.length; i++) {
      const [was, now] = [upload[i - 1], upload[i]];
      expect(now.progress, `frame ${i}: ${was.step} -> ${now.step}`).toBeGreaterThanOrEqual(was.progress);
      expect(steps.indexOf(now.step!), `frame ${i}: ${was.step} -> ${now.step}`).toBeGreaterThanOrEqual(steps.indexOf(was.step!));
    }
    const seen = runs(upload);
    expect(seen.map((r) => r.step)).toEqual(shown);
    // Every step but the last stays at least 400 ms (the last stays until the view goes).
    const reduced = then[0].reducedMotion;
    for (const r of seen.slice(0, -1)) {
      if (!reduced) expect(r.to - r.from, `${r.step} shown for`).toBeGreaterThanOrEqual(MIN_STEP_DISPLAY_MS);
    }
  });
});
