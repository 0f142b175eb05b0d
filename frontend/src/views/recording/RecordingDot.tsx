import { useEffect, useRef } from 'react';
import { runPulse, useReducedMotion } from '../shared';

/** The recording badge's dot: it pulses while the recording runs (still under reduced
 *  motion), its steps drawn with the meters'. */
export function RecordingDot() {
  const dot = useRef<HTMLSpanElement>(null);
  const reducedMotion = useReducedMotion();
  useEffect(() => {
    const element = dot.current;
    if (!element || reducedMotion) return;
    const stop = runPulse(element);
    return () => {
      stop();
      element.style.opacity = '';
    };
  }, [reducedMotion]);
  return <span className="recording-dot" ref={dot} />;
}
