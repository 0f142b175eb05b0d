export { CLEANUP_RECORD_KEY, loadCleanupRecord, sendSystemAudioDiagnostic } from './cleanupRecord';
export type { CleanupRecord, CleanupRecordLoad } from './cleanupRecord';
export { SystemAudioController } from './controller';
export type { CaptureState, SystemAudioState } from './controller';
export type { SystemTruth } from './truth';
export { useSystemAudioCapture } from './useSystemAudioCapture';
export type { UseSystemAudioCapture } from './useSystemAudioCapture';
export * from './validation';
