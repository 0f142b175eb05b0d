export {
  INITIAL_MIC_STATE,
  MIC_BUSY,
  MIC_COULD_NOT_START,
  MIC_DEVICE_WATCH_MS,
  MIC_MUTE_FAILED,
  MIC_RESOLUTION_POLL_MS,
  MIC_RESOLUTION_POLLS,
  MIC_RESTART_REQUIRED,
  MIC_UNAVAILABLE,
} from './controller';
export type {
  MicCaptureState,
  MicControlFailure,
  MicMuteOutcome,
  MicStartOptions,
  MicStartOutcome,
  MicState,
  MicStopOptions,
} from './controller';
export { defaultPick, equalDeviceLists } from './devices';
export { useMicCapture } from './useMicCapture';
export type { UseMicCapture } from './useMicCapture';
