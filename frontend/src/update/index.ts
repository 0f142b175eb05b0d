// Updates: the state machine, its hook, the pill and the telemetry.
export { InvalidTransitionError, nextUpdateState, shouldShowUpdatePill, UPDATE_EVENTS, UPDATE_STATES } from './machine';
export type { UpdateEvent, UpdateState } from './machine';
export { UpdatePill } from './UpdatePill';
export type { UpdatePillProps } from './UpdatePill';
export { UPDATE_CHECK_INTERVAL_MS, useUpdater } from './useUpdater';
export type { UseUpdater } from './useUpdater';
export type { UpdateHandle } from './controller';
