// Control over the meters' draws and the reduced-motion preference in jsdom.
import { act } from '@testing-library/react';
import { onTestFinished, vi } from 'vitest';

/** The meters' timer and clock under the test's control. */
export function manualDraws() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
  onTestFinished(() => {
    vi.useRealTimers();
  });
  return {
    /** Draws asked for and not yet run. */
    pending: () => vi.getTimerCount(),
    /** Runs the next `count` draws, each at its time. */
    run(count = 1) {
      for (let i = 0; i < count; i++) act(() => void vi.advanceTimersToNextTimer());
    },
    /** Lets `ms` pass, running every draw due in it. */
    pass(ms: number) {
      act(() => void vi.advanceTimersByTime(ms));
    },
  };
}

const REDUCE = '(prefers-reduced-motion: reduce)';

/** Installs `window.matchMedia` answering the reduced-motion query; removed when the
 *  test ends (a hook of the test itself: this module is imported once per worker when
 *  test files share their modules, so a module-level hook would serve one file only). */
export function prefersReducedMotion(reduce: boolean) {
  const listeners = new Set<() => void>();
  const state = { reduce };
  onTestFinished(() => {
    delete (window as { matchMedia?: unknown }).matchMedia;
  });
  Object.defineProperty(window, 'matchMedia', {
    configurable: true,
    writable: true,
    value: (query: string) => ({
      get matches() {
        return query === REDUCE && state.reduce;
      },
      media: query,
      addEventListener: (_: string, fn: () => void) => listeners.add(fn),
      removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
    }),
  });
  return {
    set(next: boolean) {
      state.reduce = next;
      act(() => listeners.forEach((fn) => fn()));
    },
  };
}

/** The scale of a centred transform "translate(-50%, -50%) scale(s)". */
export function scaleOf(element: HTMLElement): number {
  const match = /^translate\(-50%, -50%\) scale\(([^)]+)\)$/.exec(element.style.transform);
  if (!match) throw new Error(`not a centred scale: "${element.style.transform}"`);
  return Number(match[1]);
}
