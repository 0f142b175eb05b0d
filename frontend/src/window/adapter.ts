// The one door through which the front end changes its own window: the shell's
// window operations on the current window, each followed by the main-thread barrier,
// and the program's window-overlay commands with their exact argument keys. Optional
// arguments that are not given are left out of the call, never sent as null.

import { appWindow, invoke, type PhysicalPosition } from '../native';
import type { Frame } from './geometry';

export const FULL_WINDOW_WIDTH = 400;
export const FULL_WINDOW_HEIGHT = 440;
/** The full form's content height inside its 440-high outer frame. */
export const FULL_CONTENT_HEIGHT = 408;

/** The pointer's screen position (CSS pixels) when it went down on the pill. */
export interface PillGrab {
  screenX: number;
  screenY: number;
}

export interface LogicalPoint {
  x: number;
  y: number;
}

export type TracePhase = 'begin' | 'before' | 'after' | 'error';

export interface WindowAdapter {
  traceEntryMarker(sequence: number, operation: string, phase: TracePhase, replace?: boolean): Promise<void>;
  setDecorations(enabled: boolean, sequence?: number): Promise<void>;
  setShadow(on: boolean): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  setFrameAnimated(frame: Frame, animate: boolean, durationMs?: number): Promise<void>;
  setAlwaysOnTop(on: boolean): Promise<void>;
  setVisibleOnAllWorkspaces(on: boolean): Promise<void>;
  setFullscreenAuxiliary(enabled: boolean, restoreSequence?: number): Promise<void>;
  setHoverTracking(enabled: boolean, restoreSequence?: number, entrySequence?: number): Promise<void>;
  setMinimizeInterception(enabled: boolean): Promise<void>;
  setPillBackplate(enabled: boolean, edge?: 'left' | 'right', entrySequence?: number): Promise<void>;
  setWindowAlpha(target: number, durationMs?: number): Promise<void>;
  setFocus(): Promise<void>;
  unminimize(): Promise<void>;
  /** The window's outer position in logical pixels. */
  outerPosition(): Promise<LogicalPoint>;
}

const given = <T>(value: T | null | undefined): value is T => value !== undefined && value !== null;

function mainThreadBarrier(): Promise<void> {
  return invoke<null>('main_thread_barrier', {}).then(() => undefined);
}

/** Runs a shell window change and then waits for the native side to have handled it. */
export async function withMainThreadBarrier(operation: () => Promise<unknown>): Promise<void> {
  await operation();
  await mainThreadBarrier();
}

export function createWindowAdapter(): WindowAdapter {
  const traceEntryMarker = async (sequence: number, operation: string, phase: TracePhase, replace = false) => {
    try {
      await invoke('write_ribbon_entry_trace', { sequence, operation, phase, replace });
    } catch {
      // A lost trace line never fails the step it describes.
    }
  };

  const overlay = (cmd: string, args: Record<string, unknown>) => invoke<null>(cmd, args).then(() => undefined);

  return {
    traceEntryMarker,

    async setDecorations(enabled, sequence) {
      const step = async (operation: string, run: () => Promise<unknown>) => {
        if (given(sequence)) await traceEntryMarker(sequence, operation, 'before');
        await run();
        if (given(sequence)) await traceEntryMarker(sequence, operation, 'after');
      };
      if (!enabled) {
        await step('decorations.minimize_interception', () => invoke('set_minimize_interception', { enabled: false }));
      }
      await step('decorations.style_mask', () => appWindow.setDecorations(enabled));
      await step('decorations.main_thread_barrier', mainThreadBarrier);
    },

    setShadow: (on) => withMainThreadBarrier(() => appWindow.setShadow(on)),

    setSize: (width, height) => withMainThreadBarrier(() => appWindow.setSize({ width, height })),

    setFrameAnimated(frame, animate, durationMs) {
      const args: Record<string, unknown> = {
        x: frame.x,
        y: frame.y,
        width: frame.width,
        height: frame.height,
        animate,
      };
      if (given(durationMs)) args.durationMs = durationMs;
      return overlay('set_frame_animated', args);
    },

    setAlwaysOnTop: (on) => withMainThreadBarrier(() => appWindow.setAlwaysOnTop(on)),

    setVisibleOnAllWorkspaces: (on) => withMainThreadBarrier(() => appWindow.setVisibleOnAllWorkspaces(on)),

    setFullscreenAuxiliary(enabled, restoreSequence) {
      const args: Record<string, unknown> = { enabled };
      if (given(restoreSequence)) args.restoreSequence = restoreSequence;
      return overlay('set_fullscreen_auxiliary', args);
    },

    setHoverTracking(enabled, restoreSequence, entrySequence) {
      const args: Record<string, unknown> = { enabled };
      if (!enabled && given(restoreSequence)) args.restoreSequence = restoreSequence;
      if (given(entrySequence)) args.entrySequence = entrySequence;
      return overlay('set_hover_tracking', args);
    },

    setMinimizeInterception: (enabled) => overlay('set_minimize_interception', { enabled }),

    setPillBackplate(enabled, edge, entrySequence) {
      const args: Record<string, unknown> = { enabled };
      if (given(edge)) args.edge = edge;
      if (given(entrySequence)) args.entrySequence = entrySequence;
      return overlay('set_pill_backplate', args);
    },

    setWindowAlpha(target, durationMs) {
      const args: Record<string, unknown> = { target };
      if (given(durationMs)) args.durationMs = durationMs;
      return overlay('set_window_alpha', args);
    },

    setFocus: () => withMainThreadBarrier(() => appWindow.setFocus()),

    unminimize: () => withMainThreadBarrier(() => appWindow.unminimize()),

    async outerPosition() {
      const [position, scale] = await Promise.all([appWindow.outerPosition(), appWindow.scaleFactor()]);
      return { x: position.x / scale, y: position.y / scale };
    },
  };
}

/** Starts the native drag of the pill; resolves with the window's final outer position
 *  (physical pixels) once the drag has ended. */
export function startPillDrag(grab: PillGrab): Promise<PhysicalPosition> {
  return invoke<PhysicalPosition>('start_pill_drag', { grabX: grab.screenX, grabY: grab.screenY });
}

export function cancelPillDrag(): Promise<void> {
  return invoke<null>('cancel_pill_drag', {}).then(() => undefined);
}

export type WindowHeightMode = 'content' | 'outer-frame';

/** The window height that gives the content at least `contentHeight` logical pixels. */
export function windowHeightFor(contentHeight: number, mode: WindowHeightMode | string): number {
  const content = Math.max(FULL_CONTENT_HEIGHT, Math.ceil(contentHeight));
  if (mode === 'outer-frame') return FULL_WINDOW_HEIGHT + (content - FULL_CONTENT_HEIGHT);
  return Math.max(FULL_WINDOW_HEIGHT, content);
}
