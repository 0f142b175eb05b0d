// What the App's routines need of the hooks they coordinate, so the routines can also
// be driven by scripted stand-ins.
import type { UseLevelChannels } from '../levels';
import type { UseMicCapture } from '../mic';
import type { UseSessionLimit } from '../session-limit';

export type MicApi = Pick<
  UseMicCapture,
  | 'micCaptureState'
  | 'micLastResult'
  | 'micResolutionPendingSessionId'
  | 'micError'
  | 'micDevices'
  | 'selectedMicId'
  | 'micDisconnected'
  | 'micReconnected'
  | 'micControlFailure'
  | 'selectMicDevice'
  | 'stageMicDeviceForRecovery'
  | 'resetMicDisconnected'
  | 'startMicCapture'
  | 'stopMicCapture'
  | 'setMicMuteIntent'
  | 'setMicCaptureMuted'
  | 'refreshMicResolution'
  | 'resetMicSession'
  | 'claimMicRecovery'
  | 'releaseMicRecovery'
  | 'invalidateMicCaptureOperations'
>;

export type LevelsApi = Pick<
  UseLevelChannels,
  'createSystemChannel' | 'createMicChannel' | 'resetMicObservationWindow' | 'invalidateMicLevels' | 'resetLevels'
>;

export type SessionLimitApi = Pick<UseSessionLimit, 'warningActive' | 'arm' | 'disarm' | 'reset'>;
