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

/** A meter in motion draws on one display frame in this many: 30 times a second on a
 *  60 Hz display, twice for each level message (at most 15 a second per stream). */
export const FRAMES_PER_DRAW = 2;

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

/** A meter in the shared frame loop: called on each frame while it runs, told whether
 *  this frame is one the meters draw on; answers whether it wants more frames. */
interface Runner {
  tick: (draw: boolean) => boolean;
}

// Every meter on the page runs in one loop of animation frames, and all of them draw on
// the same frames. Each meter drawing on its own one frame in two would, out of step
// with another, have the page paint on every frame.
const running = new Set<Runner>();
let loopFrame = 0;
// Frames since the loop last started; the meters draw when it is a multiple of
// `FRAMES_PER_DRAW`, so the loop's first frame draws.
let loopCount = 0;

function loop() {
  loopFrame = 0;
  const draw = loopCount % FRAMES_PER_DRAW === 0;
  loopCount += 1;
  for (const runner of running) if (!runner.tick(draw)) running.delete(runner);
  if (running.size > 0) loopFrame = requestAnimationFrame(loop);
}

function join(runner: Runner) {
  running.add(runner);
  if (loopFrame === 0) {
    loopCount = 0;
    loopFrame = requestAnimationFrame(loop);
  }
}

function leave(runner: Runner) {
  running.delete(runner);
  if (running.size === 0 && loopFrame !== 0) {
    cancelAnimationFrame(loopFrame);
    loopFrame = 0;
  }
}

/**
 * Runs a meter on animation frames: it moves the smoothed level towards the latest one
 * by every frame that passed and draws only the numbers that moved by a visible step.
 * In motion it does so on every `FRAMES_PER_DRAW`th frame, on the same frames as every
 * other meter of the page (the first frame after the page's meters were all at rest
 * draws at once), so under continuous speech the page paints for its meters at a
 * fraction of the display rate while the smoothing keeps its speed. Once nothing can
 * move visibly before the level changes (every number within its step of where the
 * latest level leads), the meter leaves the frames; a write to the reference brings it
 * back. A reference that cannot tell of writes keeps the meter in the frames. The
 * smoothed level lives in `smoothed`, so it carries over between runs. Returns the
 * function that stops the meter.
 */
export function runMeter(ref: LevelRef, smoothed: { current: number }, face: MeterFace): () => void {
  const count = face.steps.length;
  const shown: number[] = new Array<number>(count).fill(Number.NaN);
  const now: number[] = new Array<number>(count).fill(0);
  const goal: number[] = new Array<number>(count).fill(0);
  const canSleep = typeof ref.subscribe === 'function';
  // Frames passed since the last draw.
  let passed = 0;

  const runner: Runner = {
    tick: (draw) => {
      passed += 1;
      if (!draw) return true;
      const target = ref.current;
      const keep = face.keep ** passed;
      passed = 0;
      smoothed.current = smoothed.current * keep + target * (1 - keep);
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
      return !(settled && canSleep);
    },
  };
  const wake = () => join(runner);

  const unsubscribe = canSleep ? ref.subscribe!(wake) : null;
  join(runner);
  return () => {
    unsubscribe?.();
    leave(runner);
  };
}
