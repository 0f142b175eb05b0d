/** A mutable reference to the latest level, from 0 to 1. Level messages write it;
 *  meters read it on animation frames only. A reference that can tell when it is
 *  written (`subscribe`) lets a meter stop its frames once it has settled and start
 *  them again on the next message. */
export interface LevelRef {
  current: number;
  /** Calls `wake` after each write; returns the function that stops it. */
  subscribe?: (wake: () => void) => () => void;
}

/** The centring translation followed by a scale. */
export function centredScale(scale: number): string {
  return `translate(-50%, -50%) scale(${scale})`;
}

/** The smallest opacity change a pixel can show (8-bit alpha). */
export const OPACITY_STEP = 1 / 255;
/** The smallest change of a ring's radius, in CSS pixels, that a meter draws. */
export const RADIUS_STEP_PX = 0.25;

/** What a meter shows for a smoothed level: `count` numbers (opacities, scales), each
 *  drawn when it moves by at least its step. */
export interface MeterFace {
  /** How much of the previous smoothed level each frame keeps (0 to 1). */
  keep: number;
  /** The numbers shown for smoothed level `level`, written into `out`. */
  values: (level: number, out: number[]) => void;
  /** Per number, the smallest change worth drawing. */
  steps: readonly number[];
  /** Draws number `index` with value `value`. */
  draw: (index: number, value: number) => void;
}

/**
 * Runs a meter on animation frames: each frame moves the smoothed level towards the
 * latest one and draws only the numbers that moved by a visible step. Once nothing
 * can move visibly before the level changes (every number within its step of where
 * the latest level leads), the frames stop; a write to the reference starts them again.
 * A reference that cannot tell of writes keeps the frames running. The smoothed level
 * lives in `smoothed`, so it carries over between runs. Returns the function that stops
 * the meter.
 */
export function runMeter(ref: LevelRef, smoothed: { current: number }, face: MeterFace): () => void {
  const count = face.steps.length;
  const shown: number[] = new Array<number>(count).fill(Number.NaN);
  const now: number[] = new Array<number>(count).fill(0);
  const goal: number[] = new Array<number>(count).fill(0);
  const canSleep = typeof ref.subscribe === 'function';
  let frame = 0;

  const tick = () => {
    frame = 0;
    const target = ref.current;
    smoothed.current = smoothed.current * face.keep + target * (1 - face.keep);
    face.values(smoothed.current, now);
    face.values(target, goal);
    let settled = true;
    for (let i = 0; i < count; i++) {
      const step = face.steps[i];
      // NaN (never drawn) compares false, so it draws.
      if (!(Math.abs(now[i] - shown[i]) < step)) {
        face.draw(i, now[i]);
        shown[i] = now[i];
      }
      if (!(Math.abs(goal[i] - shown[i]) < step)) settled = false;
    }
    if (settled && canSleep) return;
    frame = requestAnimationFrame(tick);
  };
  const wake = () => {
    if (frame === 0) frame = requestAnimationFrame(tick);
  };

  const unsubscribe = canSleep ? ref.subscribe!(wake) : null;
  frame = requestAnimationFrame(tick);
  return () => {
    unsubscribe?.();
    if (frame !== 0) cancelAnimationFrame(frame);
    frame = 0;
  };
}
