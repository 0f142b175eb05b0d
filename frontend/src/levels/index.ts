export { createLevelChannels, NumberRef, useLevelChannels } from './useLevelChannels';
export type { LevelRefs, MicEvidence, UseLevelChannels } from './useLevelChannels';
export { useSetupMicMonitor } from './useSetupMicMonitor';
