export { MIC_SILENCE_POLL_MS, MIC_SILENT_STREAK_MS, MIC_STREAK_GAP_MS, useMicSilenceDetector } from './useMicSilenceDetector';
export type { MicSilenceOptions } from './useMicSilenceDetector';
export {
  SYSTEM_SILENCE_DURATION_MS,
  SYSTEM_SILENCE_POLL_MS,
  SYSTEM_SILENCE_THRESHOLD,
  useSystemSilenceDetector,
} from './useSystemSilenceDetector';
export type { SystemSilence, SystemSilenceOptions } from './useSystemSilenceDetector';
export { judgeSystemStart, SYSTEM_NOT_STARTED_DELAY_MS, useSystemStartDetector } from './useSystemStartDetector';
export type { SystemStartCondition, SystemStartOptions } from './useSystemStartDetector';
