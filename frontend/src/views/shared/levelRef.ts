/** A mutable reference to the latest level, from 0 to 1. Level messages write it;
 *  meters read it when they draw only. A reference that can tell when it is written
 *  (`subscribe`) lets a meter stop drawing once it has settled and start again on the
 *  next message. */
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

/** The display frame the meters' smoothing is stated in: a face's `keep` is per 1/60 s. */
export const FRAME_MS = 1000 / 60;
/** A meter in motion draws once in this many milliseconds: ten times a second, the
 *  recording dot's step. Each page paint costs the window's process about a millisecond
 *  whatever it paints, so the meters draw at the dot's rate rather than at the level
 *  messages' (15 a second per stream), and every draw of the dot is one of theirs. */
export const DRAW_INTERVAL_MS = 100;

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

/** A meter (or the recording dot) in the shared loop: called on each draw with the
 *  display frames (of `FRAME_MS`) that passed since the last one and the time of the
 *  draw; answers whether it wants more draws. */
interface Runner {
  tick: (frames: number, now: number) => boolean;
}

// Every meter on the page, and the recording dot's pulse, runs in one loop, and all of
// them draw on the same ticks: each page paint costs both processes of the web view
// far more than what it paints, and two meters (or a meter and the dot) out of step
// would have the page paint for each apart. The loop runs on a timer at the draw rate,
// not on animation frames: a page that asks for a frame asks the window for every
// display frame (60 a second here), each a wake-up of both processes.
const running = new Set<Runner>();
let timer: ReturnType<typeof setTimeout> | null = null;
// When the loop last drew, and when its next draw is due: the draws keep to a grid of
// `DRAW_INTERVAL_MS`, so a timer that runs late does not push the ones after it (the
// dot's steps would drift out of step with the ticks and one would now and then be
// skipped).
let lastTick = Number.NEGATIVE_INFINITY;
let due = 0;
// The loop waits for the page to be shown again.
let waitingToShow = false;

function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden';
}

function whenShown() {
  if (pageHidden()) return;
  document.removeEventListener('visibilitychange', whenShown);
  waitingToShow = false;
  // The first draw moves the meters by all the time the page was hidden.
  if (running.size > 0 && timer === null) {
    const now = performance.now();
    drawAt(now, now);
  }
}

/** Sets the loop's next draw for time `at` (the grid's next point). */
function drawAt(at: number, now: number) {
  due = at;
  timer = setTimeout(tick, Math.max(0, at - now));
}

function start() {
  if (timer !== null || waitingToShow || running.size === 0) return;
  // The first draw after a rest comes at once and moves the meters by one interval; a
  // rest shorter than an interval still ends one interval after the last draw, so the
  // page never paints for its meters more often than the draw rate.
  const now = performance.now();
  const wait = Math.max(0, lastTick + DRAW_INTERVAL_MS - now);
  if (wait === 0) lastTick = now - DRAW_INTERVAL_MS;
  drawAt(now + wait, now);
}

function tick() {
  timer = null;
  // A hidden page shows nothing: the meters keep their place until it is shown again,
  // then move by the time that passed.
  if (pageHidden()) {
    waitingToShow = true;
    document.addEventListener('visibilitychange', whenShown);
    return;
  }
  const now = performance.now();
  const frames = Math.max(0, now - lastTick) / FRAME_MS;
  lastTick = now;
  for (const runner of running) if (!runner.tick(frames, now)) running.delete(runner);
  if (running.size === 0) return;
  // A draw later than a whole interval starts the grid again from now.
  drawAt(now - due < DRAW_INTERVAL_MS ? due + DRAW_INTERVAL_MS : now + DRAW_INTERVAL_MS, now);
}

function join(runner: Runner) {
  running.add(runner);
  start();
}

function leave(runner: Runner) {
  running.delete(runner);
  if (running.size === 0) {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    // No meter is left on the page: the next one starts afresh, with a draw at once.
    lastTick = Number.NEGATIVE_INFINITY;
  }
}

/**
 * Runs a meter in the shared loop: on each draw it moves the smoothed level towards the
 * latest one by the time that passed and draws only the numbers that moved by a visible
 * step. Under continuous speech the page paints for its meters `DRAW_INTERVAL_MS` apart
 * while the smoothing keeps its speed. Once nothing can move visibly before the level
 * changes (every number within its step of where the latest level leads), the meter
 * leaves the loop; a write to the reference brings it back, with a draw at once (or, if
 * the meter settled less than an interval ago, one interval after its last draw). A
 * reference that cannot tell of writes keeps the meter in the loop. The smoothed level
 * lives in `smoothed`, so it carries over between runs. Returns the function that stops
 * the meter.
 */
export function runMeter(ref: LevelRef, smoothed: { current: number }, face: MeterFace): () => void {
  const count = face.steps.length;
  const shown: number[] = new Array<number>(count).fill(Number.NaN);
  const now: number[] = new Array<number>(count).fill(0);
  const goal: number[] = new Array<number>(count).fill(0);
  const canSleep = typeof ref.subscribe === 'function';

  const runner: Runner = {
    tick: (frames) => {
      const target = ref.current;
      const keep = face.keep ** frames;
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

/** The recording dot's pulse: from full opacity to 0.4 and back over `PULSE_PERIOD_MS`,
 *  each half eased in and out (ease-in-out), held in steps of `PULSE_STEP_MS`. */
export const PULSE_PERIOD_MS = 2000;
export const PULSE_STEP_MS = 100;
const PULSE_HALF = [1, 0.988, 0.951, 0.888, 0.801, 0.7, 0.599, 0.512, 0.449, 0.412];
const PULSE = [...PULSE_HALF, 0.4, ...PULSE_HALF.slice(1).reverse()];

/** The pulse's opacity `ms` into it. */
export function pulseOpacity(ms: number): number {
  const within = ((ms % PULSE_PERIOD_MS) + PULSE_PERIOD_MS) % PULSE_PERIOD_MS;
  return PULSE[Math.floor(within / PULSE_STEP_MS)];
}

/**
 * Pulses `element`'s opacity in the shared loop, from full opacity at the start: its
 * steps are drawn on the meters' ticks, one tick a step, so under speech the page paints
 * for the dot and the meters at once. The steps are timed from half a step before the
 * first tick, so each tick falls in the middle of its step and a tick some milliseconds
 * late or early neither skips a step nor shows one twice. Returns the function
 * that stops it.
 */
export function runPulse(element: HTMLElement): () => void {
  let began = Number.NaN;
  let shown = Number.NaN;
  const runner: Runner = {
    tick: (_frames, now) => {
      if (Number.isNaN(began)) began = now - PULSE_STEP_MS / 2;
      const opacity = pulseOpacity(now - began);
      if (opacity !== shown) {
        element.style.opacity = String(opacity);
        shown = opacity;
      }
      return true;
    },
  };
  join(runner);
  return () => leave(runner);
}
