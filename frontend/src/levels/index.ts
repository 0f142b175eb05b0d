export { createLevelChannels, useLevelChannels } from './useLevelChannels';
export type { LevelRefs, MicEvidence, UseLevelChannels } from './useLevelChannels';
export { useSetupMicMonitor } from './useSetupMicMonitor';
