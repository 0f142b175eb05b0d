import { act, fireEvent, render, renderHook } from '@testing-library/react';
import { createRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  choosePillWarning,
  formatPillElapsed,
  RibbonPill,
  useLevelStaleness,
  type PillSettlementHandle,
  type PillWarning,
  type PillWarningInputs,
  type RibbonPillProps,
} from '../../src/views/pill';

describe('formatPillElapsed', () => {
  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [599, '9:59'],
    [3_599, '59:59'],
    [3_600, '1:00:00'],
    [3_661, '1:01:01'],
    [10_800, '3:00:00'],
    [-5, '0:00'],
  ])('%s s shows %s', (seconds, text) => {
    expect(formatPillElapsed(seconds)).toBe(text);
  });
});

describe('choosePillWarning', () => {
  const none: PillWarningInputs = {
    terminating: false,
    systemAudioDied: false,
    sessionLimitWarning: false,
    micDisconnected: false,
    micMutedByUser: false,
    micSilent: false,
    stale: false,
    micMuteOutcomeUnknown: false,
  };
  const all = { ...none, systemAudioDied: true, sessionLimitWarning: true, micDisconnected: true, micSilent: true, stale: true };
  it.each<[string, Partial<PillWarningInputs>, PillWarning | null]>([
    ['nothing wrong', {}, null],
    ['everything at once: system audio first', all, 'system'],
    ['terminating hides everything', { ...all, terminating: true, micMuteOutcomeUnknown: true }, null],
    ['then the session limit', { ...all, systemAudioDied: false }, 'sessionLimit'],
    ['then a disconnected microphone', { ...all, systemAudioDied: false, sessionLimitWarning: false }, 'mic'],
    ['a disconnected microphone the user muted is no warning', { micDisconnected: true, micMutedByUser: true }, null],
    ['then a silent microphone', { micSilent: true, stale: true }, 'micSilent'],
    ['then stalled levels', { stale: true }, 'stalled'],
    ['an unknown mute outcome replaces the others', { sessionLimitWarning: true, micMuteOutcomeUnknown: true }, 'micMuteFailed'],
    ['but never the system warning', { systemAudioDied: true, micMuteOutcomeUnknown: true }, 'system'],
  ])('%s', (_name, over, expected) => {
    expect(choosePillWarning({ ...none, ...over })).toBe(expected);
  });
});

function renderPill(over: Partial<RibbonPillProps> = {}) {
  const calls: string[] = [];
  const settlementRef = createRef<PillSettlementHandle | null>() as { current: PillSettlementHandle | null };
  const props: RibbonPillProps = {
    edge: 'right',
    elapsedSeconds: 75,
    warning: null,
    stale: false,
    hovered: false,
    floating: false,
    keylineBoost: false,
    systemLevelRef: { current: 0 },
    micLevelRef: { current: 0 },
    settlementRef,
    onActivate: () => calls.push('activate'),
    onGestureActiveChange: (active) => calls.push(`gesture ${active}`),
    onDragStart: (token, grab) => {
      calls.push(`drag ${token} ${grab.screenX},${grab.screenY}`);
      return undefined;
    },
    onHoverChange: (hovered) => calls.push(`hover ${hovered}`),
    ...over,
  };
  const view = render(<RibbonPill {...props} />);
  const pill = view.container.querySelector('.ribbon-pill') as HTMLElement;
  return { ...view, pill, calls, props, settlementRef };
}

describe('RibbonPill markup', () => {
  it.each<[PillWarning | null, string, string]>([
    ['system', 'System audio stopped — open recorder', '.ribbon-pill-system-warning'],
    ['sessionLimit', '3-hour recording limit approaching — open recorder', '.ribbon-pill-levels'],
    ['mic', 'Microphone disconnected — open recorder', '.ribbon-pill-mic-warning'],
    ['micSilent', 'Can’t hear your microphone — open recorder', '.ribbon-pill-mic-warning'],
    ['micMuteFailed', 'Microphone couldn’t be muted — open recorder', '.ribbon-pill-mic-warning'],
    ['stalled', 'Audio capture stalled — open recorder', '.ribbon-pill-levels'],
    [null, 'Recording — open recorder', '.ribbon-pill-levels'],
  ])('warning %s: label and bottom slot', (warning, label, slot) => {
    const { pill } = renderPill({ warning });
    expect(pill.getAttribute('role')).toBe('button');
    expect(pill.getAttribute('tabindex')).toBe('0');
    expect(pill.getAttribute('aria-label')).toBe(label);
    const bottom = pill.querySelector('.ribbon-pill-bottom-slot') as HTMLElement;
    expect(bottom.getAttribute('aria-hidden')).toBe('true');
    expect(bottom.querySelector(slot)).not.toBeNull();
    expect(bottom.querySelector('.ribbon-pill-timer')?.textContent).toBe('1:15');
    expect(pill.querySelectorAll('.ribbon-pill-level')).toHaveLength(slot === '.ribbon-pill-levels' ? 3 : 0);
  });

  it.each<[Partial<RibbonPillProps>, string[]]>([
    [{}, ['ribbon-pill', 'ribbon-pill--right']],
    [{ edge: 'left', floating: true, keylineBoost: true, hovered: true }, [
      'ribbon-pill', 'ribbon-pill--left', 'ribbon-pill--floating', 'ribbon-pill--keyline-boost', 'ribbon-pill--hovered',
    ]],
    [{ warning: 'mic' }, ['ribbon-pill', 'ribbon-pill--right', 'ribbon-pill--warning', 'ribbon-pill--warning-right']],
    [{ warning: 'system', edge: 'left' }, [
      'ribbon-pill', 'ribbon-pill--left', 'ribbon-pill--warning', 'ribbon-pill--warning-left', 'ribbon-pill--system-warning',
    ]],
  ])('%j has the classes %j', (over, classes) => {
    const { pill } = renderPill(over);
    expect([...pill.classList]).toEqual(classes);
  });

  it('shows the monogram hidden from assistive technology', () => {
    const { pill } = renderPill();
    const glyph = pill.querySelector('.ribbon-pill-glyph') as HTMLElement;
    expect(glyph.getAttribute('aria-hidden')).toBe('true');
    expect(glyph.querySelector('.ribbon-pill-glyph-letter')?.textContent).toBe('V');
    expect(glyph.querySelector('.ribbon-pill-glyph-macron')).not.toBeNull();
  });
});

describe('RibbonPill level bars', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout', 'clearTimeout'] });
  });

  const heights = (pill: HTMLElement) =>
    [...pill.querySelectorAll<HTMLElement>('.ribbon-pill-level')].map((bar) => bar.style.height);

  it('draws system, peak and microphone from the references on every frame', () => {
    const systemLevelRef = { current: 0.5 };
    const micLevelRef = { current: 0.25 };
    const { pill } = renderPill({ systemLevelRef, micLevelRef });
    act(() => vi.advanceTimersToNextFrame());
    expect(heights(pill)).toEqual(['12px', '12px', '9px']);
    systemLevelRef.current = 0;
    micLevelRef.current = 2;
    act(() => vi.advanceTimersToNextFrame());
    expect(heights(pill)).toEqual(['6px', '18px', '18px']);
    systemLevelRef.current = -1;
    micLevelRef.current = Number.NaN;
    act(() => vi.advanceTimersToNextFrame());
    expect(heights(pill)).toEqual(['6px', '6px', '6px']);
  });

  it('a stale level shows all three bars at 6 px', () => {
    const { pill } = renderPill({ stale: true, systemLevelRef: { current: 1 }, micLevelRef: { current: 1 } });
    act(() => vi.advanceTimersToNextFrame());
    expect(heights(pill)).toEqual(['6px', '6px', '6px']);
  });

  it('no frame loop runs while a warning icon takes the bars\u2019 place, and none after unmount', () => {
    const frame = vi.spyOn(window, 'requestAnimationFrame');
    const { unmount, rerender, props } = renderPill({ warning: 'micSilent' });
    expect(frame).not.toHaveBeenCalled();
    rerender(<RibbonPill {...props} warning={null} />);
    expect(frame).toHaveBeenCalledTimes(1);
    unmount();
    act(() => vi.advanceTimersToNextFrame());
    act(() => vi.advanceTimersToNextFrame());
    expect(frame).toHaveBeenCalledTimes(1);
  });
});

const down = (el: HTMLElement, over: Record<string, unknown> = {}) =>
  fireEvent.pointerDown(el, { pointerId: 1, button: 0, isPrimary: true, clientX: 10, clientY: 10, screenX: 910, screenY: 410, ...over });
const move = (el: HTMLElement, x: number, y: number, pointerId = 1) =>
  fireEvent.pointerMove(el, { pointerId, clientX: x, clientY: y });
const up = (el: HTMLElement, x: number, y: number, pointerId = 1) =>
  fireEvent.pointerUp(el, { pointerId, clientX: x, clientY: y });

describe('RibbonPill pointer gestures', () => {
  it.each([
    ['a release within 4 px activates', 14, 10, ['gesture true', 'gesture false', 'activate']],
    ['a release more than 4 px away only ends the gesture', 15, 10, ['gesture true', 'gesture false']],
  ])('%s', (_name, x, y, calls) => {
    const r = renderPill();
    down(r.pill);
    up(r.pill, x, y);
    expect(r.calls).toEqual(calls);
  });

  it('a move of exactly 4 px is no drag; beyond it the drag starts once with the grab', () => {
    const r = renderPill();
    down(r.pill);
    move(r.pill, 14, 10);
    expect(r.calls).toEqual(['gesture true']);
    move(r.pill, 14.1, 10);
    move(r.pill, 40, 40);
    expect(r.calls).toEqual(['gesture true', 'drag 1 910,410']);
    // After the drag has started, the release is the App's business.
    up(r.pill, 40, 40);
    expect(r.calls).toEqual(['gesture true', 'drag 1 910,410']);
    act(() => r.settlementRef.current?.settleDrag(2));
    expect(r.calls).toHaveLength(2);
    act(() => r.settlementRef.current?.settleDrag(1));
    expect(r.calls).toEqual(['gesture true', 'drag 1 910,410', 'gesture false']);
  });

  it('a second pointer, another button or a secondary pointer is ignored', () => {
    const r = renderPill();
    down(r.pill, { button: 2 });
    down(r.pill, { isPrimary: false });
    down(r.pill);
    down(r.pill, { pointerId: 2 });
    up(r.pill, 10, 10, 2);
    expect(r.calls).toEqual(['gesture true']);
    up(r.pill, 10, 10);
    expect(r.calls).toEqual(['gesture true', 'gesture false', 'activate']);
  });

  it.each([
    ['throws', () => {
      throw new Error('no');
    }],
    ['rejects', () => Promise.reject(new Error('ribbon pill is not interactive'))],
  ])('a drag start that %s ends the gesture', async (_name, onDragStart) => {
    const r = renderPill({ onDragStart });
    down(r.pill);
    move(r.pill, 30, 10);
    await act(async () => undefined);
    expect(r.calls).toEqual(['gesture true', 'gesture false']);
    down(r.pill);
    expect(r.calls).toEqual(['gesture true', 'gesture false', 'gesture true']);
  });

  it('cancel ends the gesture; a lost capture ends it only before a drag', () => {
    const r = renderPill();
    down(r.pill);
    fireEvent.pointerCancel(r.pill, { pointerId: 1 });
    expect(r.calls).toEqual(['gesture true', 'gesture false']);
    down(r.pill);
    move(r.pill, 30, 10);
    fireEvent.lostPointerCapture(r.pill, { pointerId: 1 });
    expect(r.calls.at(-1)).toBe('drag 2 910,410');
    fireEvent.pointerCancel(r.pill, { pointerId: 1 });
    expect(r.calls.at(-1)).toBe('gesture false');
    down(r.pill);
    fireEvent.lostPointerCapture(r.pill, { pointerId: 1 });
    expect(r.calls.at(-1)).toBe('gesture false');
  });

  it('enter and leave report the hover', () => {
    const r = renderPill();
    fireEvent.pointerEnter(r.pill);
    fireEvent.pointerLeave(r.pill);
    expect(r.calls).toEqual(['hover true', 'hover false']);
  });

  it('places its settlement handle on mount and clears it on unmount, ending the gesture', () => {
    const r = renderPill();
    expect(r.settlementRef.current).not.toBeNull();
    down(r.pill);
    r.unmount();
    expect(r.settlementRef.current).toBeNull();
    expect(r.calls).toEqual(['gesture true', 'gesture false']);
  });
});

describe('RibbonPill keyboard', () => {
  it('Space held with auto-repeat activates once, on release', () => {
    const r = renderPill();
    const event = fireEvent.keyDown(r.pill, { key: ' ' });
    expect(event).toBe(false); // the default action was prevented
    fireEvent.keyDown(r.pill, { key: ' ', repeat: true });
    fireEvent.keyDown(r.pill, { key: ' ', repeat: true });
    expect(r.calls).toEqual([]);
    fireEvent.keyUp(r.pill, { key: ' ' });
    fireEvent.keyUp(r.pill, { key: ' ' });
    expect(r.calls).toEqual(['activate']);
  });

  it('Enter activates unless it repeats', () => {
    const r = renderPill();
    fireEvent.keyDown(r.pill, { key: 'Enter', repeat: true });
    fireEvent.keyDown(r.pill, { key: 'Enter' });
    expect(r.calls).toEqual(['activate']);
  });

  it('keys do nothing during a pointer gesture, and a press clears a held Space', () => {
    const r = renderPill();
    fireEvent.keyDown(r.pill, { key: ' ' });
    down(r.pill);
    fireEvent.keyDown(r.pill, { key: 'Enter' });
    fireEvent.keyUp(r.pill, { key: ' ' });
    up(r.pill, 30, 30);
    fireEvent.keyUp(r.pill, { key: ' ' });
    expect(r.calls).toEqual(['gesture true', 'gesture false']);
  });
});

describe('useLevelStaleness', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('reports stale once a count has not moved for 2,000 ms, checked every 500 ms', async () => {
    const system = { current: 0 };
    const mic = { current: 0 };
    const { result } = renderHook(() => useLevelStaleness(true, system, mic, true));
    expect(result.current).toBe(false);
    await act(async () => {
      system.current = 1;
      mic.current = 1;
      await vi.advanceTimersByTimeAsync(500);
    });
    await act(async () => {
      system.current = 2;
      await vi.advanceTimersByTimeAsync(1_500);
    });
    expect(result.current).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(500));
    // The microphone count has stood still since 500 ms.
    expect(result.current).toBe(true);
    await act(async () => {
      mic.current = 2;
      system.current = 3;
      await vi.advanceTimersByTimeAsync(500);
    });
    expect(result.current).toBe(false);
  });

  it('ignores the microphone when it is not expected, and is false when not recording', async () => {
    const system = { current: 0 };
    const mic = { current: 0 };
    const { result, rerender } = renderHook(
      ({ recording, expectMic }) => useLevelStaleness(recording, system, mic, expectMic),
      { initialProps: { recording: true, expectMic: false } },
    );
    for (let i = 1; i <= 6; i++) {
      await act(async () => {
        system.current = i;
        await vi.advanceTimersByTimeAsync(500);
      });
    }
    expect(result.current).toBe(false);
    rerender({ recording: true, expectMic: true });
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(result.current).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(result.current).toBe(true);
    rerender({ recording: false, expectMic: true });
    expect(result.current).toBe(false);
  });
});
