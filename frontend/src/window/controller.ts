// Drives the native window between its two forms, the full window and the ribbon
// pill, one step at a time. Requests only replace the pending one; a single drain
// loop applies the newest request after the step in progress, tells the App when a
// form has been applied, swaps the rendered content at the right moment, and falls
// back to a visible full window whenever a step fails.

import {
  FULL_WINDOW_HEIGHT,
  FULL_WINDOW_WIDTH,
  type LogicalPoint,
  type WindowAdapter,
} from './adapter';
import {
  pillFrame,
  placementEdge,
  placementsEqual,
  workAreasEqual,
  type PillPlacement,
  type WorkArea,
} from './geometry';

export type WindowForm = 'full' | 'pill';

export interface FormRequest {
  form: WindowForm;
  hovered: boolean;
  placement: PillPlacement;
  workArea: WorkArea;
  /** False when the user prefers reduced motion. */
  animate: boolean;
  /** The full form is wanted because the window regained the focus. */
  fastRestore: boolean;
  /** A new value asks for a fresh pill entry. */
  reassertEpoch: number;
}

export interface WindowFormCallbacks {
  onAppliedForm(form: WindowForm): void;
  onContentSwap?(form: WindowForm, generation: number): void;
  onPillEntryFailed?(generation: number): void;
}

export interface WindowFormController {
  request(request: FormRequest): void;
  appliedForm(): WindowForm;
  contentReady(generation: number): void;
  dispose(): void;
}

export const CONTENT_SWAP_TIMEOUT_MS = 1_000;
export const ALPHA_FAIL_SAFE_MS = 1_000;
export const CONTENT_SWAP_TIMED_OUT = 'content swap readiness timed out';
const ALPHA_ATTEMPTS = 3;
const HIDE_MS = 140;
const SHOW_MS = 150;
const PILL_MOVE_MS = 200;

/** Sets the document class that makes the page transparent behind the pill. */
export function applyPillFormClass(form: WindowForm): void {
  if (typeof document === 'undefined' || !document.documentElement) return;
  document.documentElement.classList.toggle('pill-form', form === 'pill');
}

function copyRequest(request: FormRequest): FormRequest {
  return {
    ...request,
    placement: { ...request.placement },
    workArea: { ...request.workArea },
  };
}

/** Requests that need no window work between them; `animate` and `fastRestore` do not count. */
export function requestsEquivalent(a: FormRequest, b: FormRequest): boolean {
  if (a.form === 'full' && b.form === 'full') return true;
  return (
    a.form === b.form &&
    a.hovered === b.hovered &&
    placementsEqual(a.placement, b.placement) &&
    workAreasEqual(a.workArea, b.workArea) &&
    a.reassertEpoch === b.reassertEpoch
  );
}

/** Thrown inside a step sequence when the controller was disposed: the sequence stops quietly. */
class Disposed {}

export function createWindowFormController(
  adapter: WindowAdapter,
  callbacks: WindowFormCallbacks,
): WindowFormController {
  let pending: FormRequest | null = null;
  let applied: FormRequest | null = null;
  let savedPosition: LogicalPoint | null = null;
  let generation = 0;
  let reportedGeneration = 0;
  let running = false;
  let disposed = false;
  let pendingRecovery: { focus: boolean } | null = null;
  let failSafeTimer: ReturnType<typeof setTimeout> | null = null;
  let lastReportedForm: WindowForm = 'full';
  let swapWaiter: { generation: number; finish: (ready: boolean) => void } | null = null;
  let loopEnded: (() => void) | null = null;

  const notifyApplied = (form: WindowForm) => {
    if (!disposed) callbacks.onAppliedForm(form);
  };

  const reportIfCaughtUp = (request: FormRequest) => {
    if (applied && applied.form === 'full' && request.form === 'full') applied = copyRequest(request);
    if (applied && requestsEquivalent(applied, request) && reportedGeneration !== generation) {
      reportedGeneration = generation;
      lastReportedForm = request.form;
      notifyApplied(request.form);
    }
  };

  /** After a recovery: the window is the full window, whatever was asked. A "full"
   *  told here counts as the report of the current generation, so the request that
   *  is pending is not reported a second time. */
  const markFull = (request: FormRequest) => {
    applied = { ...copyRequest(request), form: 'full', hovered: false };
    if (lastReportedForm !== 'full') {
      lastReportedForm = 'full';
      reportedGeneration = generation;
      notifyApplied('full');
    }
  };

  const cancelFailSafe = () => {
    if (failSafeTimer !== null) clearTimeout(failSafeTimer);
    failSafeTimer = null;
  };

  const armFailSafe = (g: number) => {
    if (failSafeTimer !== null) return;
    failSafeTimer = setTimeout(() => {
      failSafeTimer = null;
      if (disposed || generation !== g) return;
      adapter.setWindowAlpha(1, 0).catch(() => undefined);
    }, ALPHA_FAIL_SAFE_MS);
  };

  const checkDisposed = () => {
    if (disposed) throw new Disposed();
  };

  /** Renders `form` and waits until the App reports that it is on screen. */
  const swapContent = (form: WindowForm, g: number): Promise<void> => {
    const onContentSwap = callbacks.onContentSwap;
    if (!onContentSwap) return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      let finished = false;
      let timer: ReturnType<typeof setTimeout> | null = null;
      const finish = (ready: boolean) => {
        if (finished) return;
        finished = true;
        if (swapWaiter && swapWaiter.finish === finish) swapWaiter = null;
        if (timer !== null) clearTimeout(timer);
        if (ready) resolve();
        else reject(new Error(CONTENT_SWAP_TIMED_OUT));
      };
      swapWaiter = { generation: g, finish };
      timer = setTimeout(() => finish(false), CONTENT_SWAP_TIMEOUT_MS);
      try {
        onContentSwap(form, g);
      } catch {
        finish(false);
      }
    });
  };

  const pillEntry = async (r: FormRequest, g: number) => {
    const traced = async (name: string, run: () => Promise<unknown>) => {
      await adapter.traceEntryMarker(g, name, 'before');
      try {
        await run();
      } catch (error) {
        await adapter.traceEntryMarker(g, name, 'error');
        throw error;
      }
      await adapter.traceEntryMarker(g, name, 'after');
      checkDisposed();
    };

    await adapter.traceEntryMarker(g, 'entry', 'begin', true);
    checkDisposed();
    const fresh = applied === null || applied.form !== 'pill';
    if (fresh) savedPosition = null;
    await traced('unminimize', () => adapter.unminimize());
    await traced('alpha_hide', () => adapter.setWindowAlpha(0, r.animate ? HIDE_MS : 0));
    if (fresh) {
      await traced('outer_position', async () => {
        savedPosition = await adapter.outerPosition();
      });
    }
    await traced('decorations', () => adapter.setDecorations(false, g));
    await traced('shadow', () => adapter.setShadow(false));
    await traced('always_on_top', () => adapter.setAlwaysOnTop(true));
    await traced('all_workspaces', () => adapter.setVisibleOnAllWorkspaces(true));
    await traced('fullscreen_auxiliary', () => adapter.setFullscreenAuxiliary(true));
    await traced('hover_tracking', () => adapter.setHoverTracking(true, undefined, g));
    await traced('backplate', () => adapter.setPillBackplate(true, placementEdge(r.placement, r.workArea), g));
    await traced('frame', () => adapter.setFrameAnimated(pillFrame(r.placement, r.hovered, r.workArea), false));
    await traced('content_ready', () => swapContent('pill', g));
    await traced('alpha_show', () => adapter.setWindowAlpha(1, r.animate ? SHOW_MS : 0));
  };

  const fullRestore = async (r: FormRequest, g: number) => {
    const steps: (() => Promise<unknown>)[] = [
      () => adapter.setWindowAlpha(0, r.animate ? HIDE_MS : 0),
      () => adapter.setHoverTracking(false, g),
      () => adapter.setFullscreenAuxiliary(false, g),
      () => adapter.setVisibleOnAllWorkspaces(false),
      () => adapter.setAlwaysOnTop(false),
      () => adapter.setDecorations(true),
    ];
    const position = savedPosition;
    if (position) {
      steps.push(() =>
        adapter.setFrameAnimated(
          { x: position.x, y: position.y, width: FULL_WINDOW_WIDTH, height: FULL_WINDOW_HEIGHT },
          false,
        ),
      );
    }
    steps.push(
      () => adapter.setPillBackplate(false),
      () => adapter.setShadow(true),
      () => swapContent('full', g),
      () => adapter.setWindowAlpha(1, !r.animate || r.fastRestore ? 0 : SHOW_MS),
      () => adapter.setFocus(),
    );
    for (const step of steps) {
      await step();
      checkDisposed();
    }
  };

  const pillUpdate = async (r: FormRequest, from: FormRequest) => {
    if (r.placement.mode === 'docked' && r.placement.edge !== placementEdge(from.placement, from.workArea)) {
      await adapter.setPillBackplate(true, r.placement.edge);
      checkDisposed();
    }
    const frame = pillFrame(r.placement, r.hovered, r.workArea);
    if (from.placement.mode === 'floating' && from.hovered && r.placement.mode === 'floating' && !r.hovered) {
      await adapter.setFrameAnimated(frame, false);
    } else {
      await adapter.setFrameAnimated(frame, r.animate, PILL_MOVE_MS);
    }
  };

  /** Aims at a visible, normal full window; true when it got there. */
  const recover = async (r: FormRequest, focus: boolean, g: number): Promise<boolean> => {
    let visible = false;
    for (let attempt = 0; attempt < ALPHA_ATTEMPTS && !visible; attempt++) {
      try {
        await adapter.setWindowAlpha(1, 0);
        visible = true;
      } catch {
        if (disposed) return false;
      }
    }
    if (!visible) {
      armFailSafe(g);
      return false;
    }
    const steps: (() => Promise<unknown>)[] = [
      () => adapter.setHoverTracking(false),
      () => adapter.setFullscreenAuxiliary(false),
      () => adapter.setVisibleOnAllWorkspaces(false),
      () => adapter.setAlwaysOnTop(false),
      () => adapter.setDecorations(true),
    ];
    const position = savedPosition;
    if (position) {
      steps.push(() =>
        adapter.setFrameAnimated(
          { x: position.x, y: position.y, width: FULL_WINDOW_WIDTH, height: FULL_WINDOW_HEIGHT },
          r.animate,
        ),
      );
    }
    steps.push(
      () => adapter.setPillBackplate(false),
      () => adapter.setShadow(true),
    );
    if (focus) steps.push(() => adapter.setFocus());
    try {
      for (const step of steps) {
        if (disposed) return false;
        await step();
      }
    } catch {
      return false;
    }
    return !disposed;
  };

  /** Runs a step sequence; true on success or when it stopped for disposal. */
  const attempt = async (run: () => Promise<void>): Promise<boolean> => {
    try {
      await run();
      return true;
    } catch (error) {
      return error instanceof Disposed;
    }
  };

  const drain = async () => {
    running = true;
    try {
      while (!disposed && pending) {
        const passGeneration = generation;
        const newerSince = (g: number) => generation !== g;
        const current: FormRequest = pending;

        if (pendingRecovery) {
          const recovered = await recover(current, pendingRecovery.focus, generation);
          if (recovered) {
            pendingRecovery = null;
            markFull(current);
            continue;
          }
          if (disposed || !newerSince(passGeneration)) break;
          continue;
        }

        if (applied === null && current.form === 'full') {
          applied = copyRequest(current);
          reportIfCaughtUp(current);
          if (!newerSince(passGeneration)) break;
          continue;
        }

        if (applied && requestsEquivalent(applied, current)) {
          reportIfCaughtUp(current);
          if (!newerSince(passGeneration)) break;
          continue;
        }

        const r = copyRequest(current);
        const g = generation;
        const from = applied;
        const entry = r.form === 'pill' && (from === null || from.form !== 'pill' || from.reassertEpoch !== r.reassertEpoch);
        let ok: boolean;
        if (entry) ok = await attempt(() => pillEntry(r, g));
        else if (r.form === 'pill' && from) ok = await attempt(() => pillUpdate(r, from));
        else ok = await attempt(() => fullRestore(r, g));

        if (disposed) break;
        if (ok) {
          applied = r;
          if (pending) reportIfCaughtUp(pending);
          continue;
        }

        const focus = r.form === 'full';
        if (await recover(r, focus, g)) {
          markFull(r);
          if (r.form === 'pill' && !newerSince(g)) callbacks.onPillEntryFailed?.(g);
          if (pending) reportIfCaughtUp(pending);
        } else {
          pendingRecovery = { focus };
        }
        if (!newerSince(g)) break;
      }
    } finally {
      running = false;
      const ended = loopEnded;
      loopEnded = null;
      ended?.();
    }
  };

  return {
    request(request) {
      if (disposed) return;
      cancelFailSafe();
      pending = copyRequest(request);
      generation += 1;
      if (!running) void drain();
    },

    appliedForm: () => (applied ? applied.form : lastReportedForm),

    contentReady(g) {
      if (swapWaiter && swapWaiter.generation === g) swapWaiter.finish(true);
    },

    dispose() {
      if (disposed) return;
      disposed = true;
      pending = null;
      cancelFailSafe();
      swapWaiter?.finish(false);
      const showWindow = () => {
        adapter.setWindowAlpha(1, 0).catch(() => undefined);
      };
      showWindow();
      if (running) loopEnded = showWindow;
    },
  };
}
