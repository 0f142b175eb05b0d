// What the App's routines need of the hooks they coordinate. Each hook returns more;
// these are the parts the flow calls, so the routines can be driven by scripted stand-ins.
import type { AudioLevelMessage, Channel, MicCaptureResolution, MicDevice } from '../native';

export type MicStartOutcome = 'started' | 'retained' | 'failed';
export type MuteOutcome = 'applied' | 'retained' | 'idle' | 'superseded' | 'failedStopped' | 'failedUnknown';
export type MicCaptureStateName = 'idle' | 'starting' | 'capturing' | 'stopping' | 'resolving';

export interface MicApi {
  micCaptureState: MicCaptureStateName;
  micLastResult: MicCaptureResolution | null;
  micResolutionPendingSessionId: string | null;
  micError: string | null;
  micDevices: MicDevice[];
  selectedMicId: string | null;
  micDisconnected: boolean;
  micReconnected: boolean;
  micControlFailure: { muting: boolean; retired: boolean } | null;
  selectMicDevice: (deviceId: string) => Promise<boolean>;
  stageMicDeviceForRecovery: (deviceId: string) => void;
  resetMicDisconnected: () => void;
  startMicCapture: (
    sessionId: string,
    levelChannel: Channel<AudioLevelMessage>,
    options?: { operation?: number; confirmLive?: boolean; registerFailure?: boolean },
  ) => Promise<MicStartOutcome>;
  stopMicCapture: (options?: { register?: boolean; epoch?: number }) => Promise<void>;
  setMicMuteIntent: (muted: boolean) => void;
  setMicCaptureMuted: (muted: boolean) => Promise<MuteOutcome>;
  refreshMicResolution: (sessionId: string) => Promise<MicCaptureResolution | null>;
  resetMicSession: () => void;
  claimMicRecovery: () => number | null;
  releaseMicRecovery: (operation: number) => void;
  invalidateMicCaptureOperations: () => void;
}

export interface LevelsApi {
  createSystemChannel: () => Channel<AudioLevelMessage>;
  createMicChannel: () => Channel<AudioLevelMessage>;
  resetMicObservationWindow: () => void;
  invalidateMicLevels: () => void;
  resetLevels: () => void;
}

export interface SessionLimitApi {
  warningActive: boolean;
  arm: (sessionId: string) => Promise<unknown>;
  disarm: (authority?: unknown) => Promise<void>;
  reset: () => void;
}
