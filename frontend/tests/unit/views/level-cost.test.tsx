// Level messages only write a number into a reference: the animated components read it
// on animation frames, so a burst of messages schedules no extra frame and no render,
// and under reduced motion nothing runs at all.
import { Profiler, type ReactElement } from 'react';
import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { RecordingMicControl, SessionCircle, SetupMicSelector } from '../../../src/views';
import type { LevelRef } from '../../../src/views';
import { manualFrames, prefersReducedMotion } from './motion';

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
