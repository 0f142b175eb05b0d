import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

export interface RecordingClock {
  elapsedSeconds: number;
  frozenSeconds: number | null;
  hasStarted: () => boolean;
  start: () => void;
  freeze: () => void;
  clear: () => void;
}

const TICK_MS = 250;

/** The recording's clock: whole seconds of monotonic time since the start, frozen at
 *  the moment stop is pressed. */
export function useRecordingClock(running: boolean, now: () => number = () => performance.now()): RecordingClock {
  const startRef = useRef<number | null>(null);
  const frozenRef = useRef<number | null>(null);
  const elapsedRef = useRef(0);
  const [elapsedSeconds, setElapsedState] = useState(0);
  const setElapsed = useCallback((value: number) => {
    elapsedRef.current = value;
    setElapsedState(value);
  }, []);
  const [frozenSeconds, setFrozen] = useState<number | null>(null);
  const nowRef = useRef(now);
  useLayoutEffect(() => {
    nowRef.current = now;
  });

  useEffect(() => {
    if (!running) return;
    const id = setInterval(() => {
      const start = startRef.current;
      if (start === null || frozenRef.current !== null) return;
      setElapsed(Math.floor((nowRef.current() - start) / 1000));
    }, TICK_MS);
    return () => clearInterval(id);
  }, [running, setElapsed]);

  const hasStarted = useCallback(() => startRef.current !== null, []);
  const start = useCallback(() => {
    startRef.current = nowRef.current();
    frozenRef.current = null;
    setFrozen(null);
    setElapsed(0);
  }, [setElapsed]);
  const freeze = useCallback(() => {
    const start = startRef.current;
    const value = start === null ? elapsedRef.current : Math.max(0, Math.floor((nowRef.current() - start) / 1000));
    frozenRef.current = value;
    setFrozen(value);
    setElapsed(value);
  }, [setElapsed]);
  const clear = useCallback(() => {
    startRef.current = null;
    frozenRef.current = null;
    setFrozen(null);
    setElapsed(0);
  }, [setElapsed]);

  return { elapsedSeconds, frozenSeconds, hasStarted, start, freeze, clear };
}
