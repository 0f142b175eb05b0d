import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { ProgressStep } from './flow';

export const MIN_STEP_DISPLAY_MS = 400;

export interface ProgressDisplayInputs {
  /** Whether steps are being queued: the upload or done view, or a session request
   *  running, and no error. */
  active: boolean;
  /** Keep the step on screen when the queue is cleared (the done view). */
  keepDisplayed: boolean;
  current: ProgressStep | null;
  allSteps: readonly ProgressStep[];
  reducedMotion: boolean;
}

/**
 * Shows each upload step for at least 400 ms, even when the upload reports them
 * faster, and never goes backwards along the list of steps: the first step queued
 * shows in the same render that queues it, so no frame ever shows a later step
 * (the current one) before the earlier ones.
 */
export function useProgressDisplay({ active, keepDisplayed, current, allSteps, reducedMotion }: ProgressDisplayInputs): ProgressStep | null {
  const [displayed, setDisplayed] = useState<ProgressStep | null>(null);
  const [queue, setQueue] = useState<ProgressStep[]>([]);
  const [lastQueued, setLastQueued] = useState<ProgressStep | null>(null);
  const lastDisplayAt = useRef(0);

  // Queue every step between the last queued one and the current one.
  const stepsKey = allSteps.join(',');
  const [seen, setSeen] = useState({ active, current, stepsKey });
  if (seen.active !== active || seen.current !== current || seen.stepsKey !== stepsKey) {
    setSeen({ active, current, stepsKey });
    if (active) {
      const from = lastQueued === null ? -1 : allSteps.indexOf(lastQueued);
      const to = current === null ? -1 : allSteps.indexOf(current);
      if (to > from) {
        const steps = allSteps.slice(from + 1, to + 1);
        if (displayed === null) {
          setDisplayed(steps[0]);
          setQueue([...queue, ...steps.slice(1)]);
        } else {
          setQueue([...queue, ...steps]);
        }
        setLastQueued(current);
      }
    } else {
      if (queue.length > 0) setQueue([]);
      if (lastQueued !== null) setLastQueued(null);
      if (!keepDisplayed && displayed !== null) setDisplayed(null);
    }
  }

  // The time a step came on screen, for the next one's wait.
  useLayoutEffect(() => {
    if (displayed !== null) lastDisplayAt.current = performance.now();
  }, [displayed]);

  useEffect(() => {
    if (queue.length === 0) return undefined;
    const show = () => {
      setDisplayed(queue[0]);
      setQueue((q) => q.slice(1));
    };
    if (reducedMotion) {
      const frame = requestAnimationFrame(show);
      return () => cancelAnimationFrame(frame);
    }
    const wait = Math.max(0, MIN_STEP_DISPLAY_MS - (performance.now() - lastDisplayAt.current));
    const timer = setTimeout(show, wait);
    return () => clearTimeout(timer);
  }, [queue, displayed, reducedMotion]);

  return displayed ?? current;
}
