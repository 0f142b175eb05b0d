export * from './results';
export { useRecordingSession } from './useRecordingSession';
export type {
  MicRecoveryClaim,
  RecordingSessionState,
  SessionPhase,
  StopReason,
  StreamName,
  UseRecordingSession,
} from './useRecordingSession';
