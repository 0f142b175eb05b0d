export { DRAG_THRESHOLD_PX, levelBarHeight, RibbonPill, ribbonPillLabel } from './RibbonPill';
export type { PillSettlementHandle, RibbonPillProps } from './RibbonPill';
export { formatPillElapsed } from './format';
export { choosePillWarning } from './warning';
export type { PillWarning, PillWarningInputs } from './warning';
export { STALE_AFTER_MS, STALENESS_POLL_MS, useLevelStaleness } from './useLevelStaleness';
