import { CheckIcon } from '@phosphor-icons/react/dist/csr/Check';
import { useEffect, useRef, useState } from 'react';
import { centredScale, OPACITY_STEP, RADIUS_STEP_PX, runMeter, useReducedMotion } from '../shared';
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
    // The smoothed level carries over between runs. Opacity and scale are shared by
    // the three ripples; the outer one (204 px across) moves the most per scale step.
    return runMeter(systemLevelRef, smoothed, {
      keep: 0.82,
      values: (level, out) => {
        out[0] = Math.min(1, level * 10);
        out[1] = 1 + level * 0.12;
      },
      steps: [OPACITY_STEP, RADIUS_STEP_PX / 102],
      draw: (index, value) => {
        for (const ripple of ripples) {
          if (!ripple) continue;
          if (index === 0) ripple.style.opacity = String(value);
          else ripple.style.transform = centredScale(value);
        }
      },
    });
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
