import { CheckIcon } from '@phosphor-icons/react/dist/csr/Check';
import { useEffect, useRef, useState } from 'react';
import { centredScale, useReducedMotion } from '../shared';
import type { LevelRef } from '../shared';
import { formatClock } from './formatClock';
import { ProgressRing } from './ProgressRing';

export type CirclePhase = 'recording' | 'confirm' | 'uploading' | 'done';

export interface SessionCircleProps {
  phase: CirclePhase | string;
  elapsed: number;
  systemLevelRef?: LevelRef | null;
  rippleActive: boolean;
  uploadProgress: number;
  uploadStepLabel: string;
}

/** Delay before the done phase shows its check mark. */
export const DONE_CHECK_DELAY_MS = 300;

/** The circle at the centre of the window from the start of a recording to the end
 *  of the upload. */
export function SessionCircle({
  phase,
  elapsed,
  systemLevelRef,
  rippleActive,
  uploadProgress,
  uploadStepLabel,
}: SessionCircleProps) {
  const reducedMotion = useReducedMotion();
  const outer = useRef<HTMLDivElement>(null);
  const mid = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const smoothed = useRef(0);
  const [checkDue, setCheckDue] = useState(false);

  const isDone = phase === 'done';
  // Leaving "done" clears the flag at once; its timer is cleared with the effect.
  if (!isDone && checkDue) setCheckDue(false);
  useEffect(() => {
    if (!isDone) return;
    const timer = setTimeout(() => setCheckDue(true), DONE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [isDone]);
  const showCheck = isDone && checkDue;

  const animate = phase === 'recording' && rippleActive && !reducedMotion && !!systemLevelRef;
  useEffect(() => {
    const ripples = [outer.current, mid.current, inner.current];
    if (!animate || !systemLevelRef) {
      for (const ripple of ripples) if (ripple) ripple.style.opacity = '0';
      return;
    }
    let frame = 0;
    const tick = () => {
      // The smoothed level carries over between runs.
      smoothed.current = smoothed.current * 0.82 + systemLevelRef.current * 0.18;
      const opacity = String(Math.min(1, smoothed.current * 10));
      const transform = centredScale(1 + smoothed.current * 0.12);
      for (const ripple of ripples) {
        if (!ripple) continue;
        ripple.style.opacity = opacity;
        ripple.style.transform = transform;
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [animate, systemLevelRef]);

  const showRipples = (phase === 'recording' && rippleActive) || phase === 'confirm';
  const faceClasses = ['session-circle-face'];
  if (showCheck) faceClasses.push('complete');
  if (phase === 'confirm') faceClasses.push('faded');

  return (
    <div className={isDone ? 'session-circle-container phase-done' : 'session-circle-container'}>
      {showRipples && (
        <>
          <div className="timer-ripple timer-ripple-outer" ref={outer} style={{ opacity: 0 }} />
          <div className="timer-ripple timer-ripple-mid" ref={mid} style={{ opacity: 0 }} />
          <div className="timer-ripple timer-ripple-inner" ref={inner} style={{ opacity: 0 }} />
        </>
      )}
      {(phase === 'uploading' || isDone) && (
        <ProgressRing size={170} strokeWidth={2.5} progress={isDone ? 1 : uploadProgress} complete={isDone} />
      )}
      <div className={faceClasses.join(' ')}>
        {phase === 'recording' && <span className="timer-ring-time">{formatClock(elapsed)}</span>}
        {phase === 'uploading' && (
          <span key={uploadStepLabel} className="session-circle-step">
            {uploadStepLabel}
          </span>
        )}
        {showCheck && (
          <span className="post-flow-check">
            <CheckIcon size={20} weight="regular" />
          </span>
        )}
      </div>
    </div>
  );
}
