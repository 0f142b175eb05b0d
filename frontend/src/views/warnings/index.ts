export { SlowStartNotice } from './SlowStartNotice';
export type { SlowStartNoticeProps, SlowStartState } from './SlowStartNotice';
export { WarningChip } from './WarningChip';
export type { WarningChipProps } from './WarningChip';
export { isMicWarning, WARNING_TEXTS, warningFamily } from './warningTypes';
export type { WarningFamily, WarningType } from './warningTypes';
