// The window layer: the window adapter, the window-form controller and the pill's geometry.
export {
  cancelPillDrag,
  createWindowAdapter,
  FULL_CONTENT_HEIGHT,
  FULL_WINDOW_HEIGHT,
  FULL_WINDOW_WIDTH,
  startPillDrag,
  windowHeightFor,
  withMainThreadBarrier,
} from './adapter';
export type { LogicalPoint, PillGrab, TracePhase, WindowAdapter, WindowHeightMode } from './adapter';
export {
  applyPillFormClass,
  CONTENT_SWAP_TIMED_OUT,
  createWindowFormController,
  requestsEquivalent,
} from './controller';
export type { FormRequest, WindowForm, WindowFormCallbacks, WindowFormController } from './controller';
export { subscribeWindowFocus } from './focus';
export {
  chooseWorkArea,
  clampFloatingPlacement,
  DEFAULT_PLACEMENT,
  DEFAULT_WORK_AREA,
  normalizePlacement,
  pillFrame,
  placementEdge,
  placementFromDrop,
  placementKey,
  placementsEqual,
  resolvePlacement,
} from './geometry';
export type { Frame, PillEdge, PillPlacement, WorkArea } from './geometry';
export { listWorkAreas, loadPillPlacement, readCurrentWorkArea, savePillPlacement } from './placementStore';
export { usePillForm } from './usePillForm';
export type { PillDragSession, PillForm, PillFormOptions, PillViewProps } from './usePillForm';
export { useWindowForm } from './useWindowForm';
export type { FocusSubscribe, FullTransitionCause, WindowFormState } from './useWindowForm';
