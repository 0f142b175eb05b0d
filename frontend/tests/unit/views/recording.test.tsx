import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ControlBar, ProgressRing, RecordingMicControl, SessionCircle, TrackFailureIcon } from '../../../src/views';
import type { ControlBarProps, RecordingMicControlProps, SessionCircleProps } from '../../../src/views';
import { DRAW_INTERVAL_MS, FRAME_MS } from '../../../src/views/shared';
import { manualDraws, prefersReducedMotion, scaleOf } from './motion';

const DEVICES = [
  { id: 'usb', name: 'USB Mic', is_default: false },
  { id: 'builtin', name: 'Built-in', is_default: true },
];

function circleProps(overrides: Partial<SessionCircleProps> = {}): SessionCircleProps {
  return {
    phase: 'recording',
    elapsed: 0,
    systemLevelRef: { current: 0 },
    rippleActive: true,
    uploadProgress: 0,
    uploadStepLabel: '',
    ...overrides,
  };
}

const ripples = (container: HTMLElement) => [...container.querySelectorAll<HTMLElement>('.timer-ripple')];

describe('SessionCircle', () => {
  it('shows the running clock while recording, with the ripples in order', () => {
    const { container } = render(<SessionCircle {...circleProps({ elapsed: 3725 })} />);
    expect(container.querySelector('.timer-ring-time')?.textContent).toBe('1:02:05');
    expect(ripples(container).map((r) => r.className)).toEqual([
      'timer-ripple timer-ripple-outer',
      'timer-ripple timer-ripple-mid',
      'timer-ripple timer-ripple-inner',
    ]);
    expect(container.querySelector('.progress-ring-svg')).toBeNull();
  });

  it('has no ripples while recording without ripple, and transparent ones in confirm', () => {
    const { container, rerender } = render(<SessionCircle {...circleProps({ rippleActive: false })} />);
    expect(ripples(container)).toEqual([]);
    rerender(<SessionCircle {...circleProps({ phase: 'confirm', rippleActive: false })} />);
    expect(ripples(container).map((r) => r.style.opacity)).toEqual(['0', '0', '0']);
    const face = container.querySelector('.session-circle-face') as HTMLElement;
    expect(face.className).toBe('session-circle-face faded');
    expect(face.textContent).toBe('');
  });

  it('writes the upload step inside a progress ring and replaces the element per step', () => {
    const { container, rerender } = render(
      <SessionCircle {...circleProps({ phase: 'uploading', uploadProgress: 0.5, uploadStepLabel: 'Uploading…' })} />,
    );
    const svg = container.querySelector('svg.progress-ring-svg') as SVGElement;
    expect(svg.getAttribute('width')).toBe('170');
    const first = container.querySelector('.session-circle-step');
    expect(first?.textContent).toBe('Uploading…');
    rerender(<SessionCircle {...circleProps({ phase: 'uploading', uploadProgress: 0.9, uploadStepLabel: 'Saving…' })} />);
    const second = container.querySelector('.session-circle-step');
    expect(second?.textContent).toBe('Saving…');
    expect(second).not.toBe(first);
  });

  it('shows the done check only after 300 ms, with a full, complete ring', () => {
    vi.useFakeTimers();
    const { container } = render(<SessionCircle {...circleProps({ phase: 'done', uploadProgress: 0.2 })} />);
    expect(container.firstElementChild?.className).toBe('session-circle-container phase-done');
    expect(container.querySelector('svg')?.classList.contains('progress-ring-complete')).toBe(true);
    expect(Number((container.querySelector('.progress-ring-arc') as SVGElement).style.strokeDashoffset)).toBe(0);
    act(() => vi.advanceTimersByTime(299));
    expect(container.querySelector('.post-flow-check')).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(container.querySelector('.post-flow-check svg')).not.toBeNull();
    expect(container.querySelector('.session-circle-face')?.className).toBe('session-circle-face complete');
  });

  it('shows no check at all when it leaves "done" within 300 ms, nor after coming back', () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<SessionCircle {...circleProps({ phase: 'done' })} />);
    act(() => vi.advanceTimersByTime(200));
    rerender(<SessionCircle {...circleProps({ phase: 'uploading' })} />);
    act(() => vi.advanceTimersByTime(1000));
    expect(container.querySelector('.post-flow-check')).toBeNull();
    rerender(<SessionCircle {...circleProps({ phase: 'done' })} />);
    act(() => vi.advanceTimersByTime(299));
    expect(container.querySelector('.post-flow-check')).toBeNull();
  });

  it('hides the check at once when the phase leaves "done"', () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<SessionCircle {...circleProps({ phase: 'done' })} />);
    act(() => vi.advanceTimersByTime(300));
    rerender(<SessionCircle {...circleProps({ phase: 'recording' })} />);
    expect(container.querySelector('.post-flow-check')).toBeNull();
    expect(container.querySelector('.session-circle-face')?.className).toBe('session-circle-face');
  });

  it('pulses the ripples with the system level and keeps the smoothed level across pauses', () => {
    const draws = manualDraws();
    // Each draw moves the smoothed level by the display frames its interval holds.
    const kept = 0.82 ** (DRAW_INTERVAL_MS / FRAME_MS);
    const level = { current: 0.05 };
    const props = circleProps({ systemLevelRef: level });
    const { container, rerender } = render(<SessionCircle {...props} />);
    draws.run();
    let smoothed = 0.05 * (1 - kept);
    for (const ripple of ripples(container)) {
      expect(Number(ripple.style.opacity)).toBeCloseTo(smoothed * 10, 3);
      expect(scaleOf(ripple)).toBeCloseTo(1 + smoothed * 0.12, 4);
    }
    level.current = 0.5;
    draws.run();
    smoothed = smoothed * kept + 0.5 * (1 - kept);
    expect(ripples(container)[0].style.opacity).toBe('1');
    expect(scaleOf(ripples(container)[0])).toBeCloseTo(1 + smoothed * 0.12, 4);
    rerender(<SessionCircle {...props} rippleActive={false} />);
    expect(draws.pending()).toBe(0);
    rerender(<SessionCircle {...props} />);
    level.current = 0;
    draws.run(); // carries on from where it was, not a fresh start from 0
    expect(scaleOf(ripples(container)[0])).toBeCloseTo(1 + smoothed * kept * 0.12, 4);
  });

  it('moves by the time that passed, however late a draw comes', () => {
    const draws = manualDraws();
    const level = { current: 0.2 };
    const { container } = render(<SessionCircle {...circleProps({ systemLevelRef: level })} />);
    draws.run();
    const first = 0.2 * (1 - 0.82 ** (DRAW_INTERVAL_MS / FRAME_MS));
    // A busy page runs the next draw 400 ms after the first instead of one interval on.
    vi.spyOn(performance, 'now').mockReturnValue(performance.now() + 400);
    draws.run();
    const smoothed = first * 0.82 ** (400 / FRAME_MS) + 0.2 * (1 - 0.82 ** (400 / FRAME_MS));
    expect(scaleOf(ripples(container)[0])).toBeCloseTo(1 + smoothed * 0.12, 5);
  });

  it('never shows a ripple under reduced motion', () => {
    prefersReducedMotion(true);
    const draws = manualDraws();
    const { container } = render(<SessionCircle {...circleProps({ systemLevelRef: { current: 1 } })} />);
    expect(draws.pending()).toBe(0);
    expect(ripples(container).map((r) => r.style.opacity)).toEqual(['0', '0', '0']);
  });
});

describe('ProgressRing', () => {
  it.each([
    [-0.5, 1],
    [0, 1],
    [0.25, 0.75],
    [1, 0],
    [1.7, 0],
  ])('progress %d leaves %d of the ring empty', (progress, emptyShare) => {
    const { container } = render(<ProgressRing progress={progress} />);
    const arc = container.querySelector('.progress-ring-arc') as SVGCircleElement;
    const r = (66 - 2.5) / 2;
    const C = 2 * Math.PI * r;
    expect(Number(arc.getAttribute('r'))).toBeCloseTo(r);
    expect(Number(arc.getAttribute('stroke-dasharray'))).toBeCloseTo(C);
    expect(Number(arc.style.strokeDashoffset)).toBeCloseTo(C * emptyShare);
    expect(arc.getAttribute('transform')).toBe('rotate(-90 33 33)');
    expect(arc.getAttribute('stroke-linecap')).toBe('round');
    expect(container.querySelector('svg')?.getAttribute('aria-hidden')).toBe('true');
  });
});

describe('TrackFailureIcon', () => {
  it.each([
    ['microphone', 'microphone-failure-icon'],
    ['speaker', 'speaker-failure-icon'],
  ] as const)('%s: a %s span with the "!" modifier', (track, testId) => {
    render(<TrackFailureIcon track={track} className="extra" size={20} />);
    const icon = screen.getByTestId(testId);
    expect(icon.className).toBe('track-failure-icon extra');
    expect(icon.getAttribute('aria-hidden')).toBe('true');
    expect(icon.style.width).toBe('20px');
    expect(icon.querySelector('svg')?.getAttribute('width')).toBe('20');
    expect(icon.querySelector('.track-failure-icon-modifier')?.textContent).toBe('!');
  });
});

function micProps(overrides: Partial<RecordingMicControlProps> = {}): RecordingMicControlProps {
  return {
    devices: DEVICES,
    selectedId: 'builtin',
    isMuted: false,
    micFailed: false,
    pickerDisabled: false,
    onToggleMute: vi.fn(),
    onSelectDevice: vi.fn(),
    micLevelRef: { current: 0 },
    ...overrides,
  };
}

describe('RecordingMicControl', () => {
  const micRipples = (container: HTMLElement) =>
    ['inner', 'mid', 'outer'].map((n) => container.querySelector(`.mic-ripple-${n}`) as HTMLElement | null);

  it.each([
    ['live', false, false, 'Mute microphone', 'mic-pill-rec-icon', true, false],
    ['muted', true, false, 'Unmute microphone', 'mic-pill-rec-icon muted', false, false],
    ['failed', false, true, 'Mute microphone', 'mic-pill-rec-icon failed', false, true],
    ['muted and failed', true, true, 'Unmute microphone', 'mic-pill-rec-icon muted', false, false],
  ])('%s: label, classes, ripples and icon', (_name, isMuted, micFailed, label, classes, hasRipples, failureIcon) => {
    const { container } = render(<RecordingMicControl {...micProps({ isMuted, micFailed })} />);
    const button = screen.getByRole('button', { name: label });
    expect(button.className).toBe(classes);
    expect(container.querySelectorAll('.mic-ripple').length).toBe(hasRipples ? 3 : 0);
    expect(screen.queryByTestId('microphone-failure-icon') !== null).toBe(failureIcon);
  });

  it('ripples with the microphone level and drops them at once when muted', () => {
    const draws = manualDraws();
    const props = micProps({ micLevelRef: { current: 0.1 } });
    const { container, rerender } = render(<RecordingMicControl {...props} />);
    draws.run();
    const intensity = Math.min(0.1 * (1 - 0.8 ** (DRAW_INTERVAL_MS / FRAME_MS)) * 6, 1);
    const [inner, mid, outer] = micRipples(container) as HTMLElement[];
    expect(Number(inner.style.opacity)).toBeCloseTo(Math.min(intensity * 0.6, 0.28), 3);
    expect(Number(mid.style.opacity)).toBeCloseTo(Math.min(intensity * 0.4, 0.15), 3);
    expect(Number(outer.style.opacity)).toBeCloseTo(Math.min(intensity * 0.2, 0.05), 3);
    expect(scaleOf(inner)).toBeCloseTo(0.95 + intensity * 0.05, 3);
    expect(scaleOf(mid)).toBeCloseTo(0.93 + intensity * 0.07, 3);
    expect(scaleOf(outer)).toBeCloseTo(0.9 + intensity * 0.1, 3);
    rerender(<RecordingMicControl {...props} isMuted />);
    expect(container.querySelectorAll('.mic-ripple').length).toBe(0);
    expect(draws.pending()).toBe(0);
  });

  it('never shows a ripple under reduced motion', () => {
    prefersReducedMotion(true);
    const draws = manualDraws();
    const { container } = render(<RecordingMicControl {...micProps({ micLevelRef: { current: 1 } })} />);
    expect(draws.pending()).toBe(0);
    expect(micRipples(container).map((r) => r?.style.opacity)).toEqual(['0', '0', '0']);
  });

  it('lists the devices without a heading and chooses one', () => {
    const props = micProps();
    render(<RecordingMicControl {...props} />);
    const toggle = screen.getByRole('button', { name: 'Select microphone device' });
    expect(toggle.className).toBe('mic-pill-rec-toggle');
    fireEvent.click(toggle);
    const list = screen.getByRole('listbox');
    expect(list.className).toBe('mic-pill-rec-dropdown');
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual([
      '\u00A0\u00A0USB Mic',
      '✓Built-in (Default)',
    ]);
    expect(list.children.length).toBe(2);
    fireEvent.click(screen.getByRole('option', { name: /USB/ }));
    expect(props.onSelectDevice).toHaveBeenCalledWith('usb');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('closes the list when the picker becomes disabled, and hides the caret', () => {
    const props = micProps();
    const { rerender } = render(<RecordingMicControl {...props} />);
    fireEvent.click(screen.getByRole('button', { name: 'Select microphone device' }));
    rerender(<RecordingMicControl {...props} pickerDisabled />);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Select microphone device' })).toBeNull();
    rerender(<RecordingMicControl {...props} />);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['a press outside', () => fireEvent.mouseDown(document.body)],
  ])('closes on %s', (_name, close) => {
    render(<RecordingMicControl {...micProps()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Select microphone device' }));
    close();
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});

describe('ControlBar', () => {
  function barProps(overrides: Partial<ControlBarProps> = {}): ControlBarProps {
    return {
      micDevices: DEVICES,
      selectedMicId: 'usb',
      micMuted: false,
      onToggleMicMute: vi.fn(),
      onSelectMicDevice: vi.fn(),
      micLevelRef: { current: 0 },
      micFailed: false,
      micPickerDisabled: false,
      isStopping: false,
      onStop: vi.fn(),
      ...overrides,
    };
  }
  const caret = () => screen.queryByRole('button', { name: 'Select microphone device' });

  it('stops through the stop button', () => {
    const props = barProps();
    render(<ControlBar {...props} />);
    const stop = screen.getByRole('button', { name: 'Stop recording' });
    expect(stop.className).toBe('stop-button');
    expect(stop.closest('.tooltip-wrap')?.getAttribute('aria-label')).toBe('End recording');
    fireEvent.click(stop);
    expect(props.onStop).toHaveBeenCalledTimes(1);
  });

  it('shows the stopping state with a disabled button', () => {
    const { container } = render(<ControlBar {...barProps({ isStopping: true })} />);
    const stop = screen.getByRole('button', { name: 'Stopping recording...' }) as HTMLButtonElement;
    expect(stop.disabled).toBe(true);
    const dots = container.querySelector('.stop-button-stopping') as HTMLElement;
    expect(dots.getAttribute('aria-hidden')).toBe('true');
    expect(dots.querySelector('svg')?.getAttribute('width')).toBe('18');
  });

  it('keeps the picker as it was while stopping', () => {
    const props = barProps();
    const { rerender } = render(<ControlBar {...props} />);
    rerender(<ControlBar {...props} isStopping />);
    rerender(<ControlBar {...props} isStopping micPickerDisabled />);
    expect(caret()).not.toBeNull();
    rerender(<ControlBar {...props} micPickerDisabled />);
    expect(caret()).toBeNull();
    rerender(<ControlBar {...props} isStopping micPickerDisabled={false} />);
    expect(caret()).toBeNull();
    rerender(<ControlBar {...props} />);
    expect(caret()).not.toBeNull();
  });
});
