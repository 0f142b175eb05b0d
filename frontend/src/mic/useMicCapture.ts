import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { AudioLevelMessage, Channel, MicCancelResult, MicCaptureResolution } from '../native';
import {
  MIC_DEVICE_WATCH_MS,
  MicController,
  type MicMuteOutcome,
  type MicStartOptions,
  type MicStartOutcome,
  type MicState,
  type MicStopOptions,
} from './controller';

export interface UseMicCapture extends MicState {
  openMicSettings: () => void;
  selectMicDevice: (deviceId: string) => Promise<boolean>;
  stageMicDeviceForRecovery: (deviceId: string) => void;
  resetMicDisconnected: () => void;
  startMicCapture: (
    sessionId: string,
    levelChannel: Channel<AudioLevelMessage>,
    options?: MicStartOptions,
  ) => Promise<MicStartOutcome>;
  stopMicCapture: (options?: MicStopOptions) => Promise<void>;
  setMicCaptureMuted: (muted: boolean) => Promise<MicMuteOutcome>;
  setMicMuteIntent: (muted: boolean) => void;
  cancelMicCapture: () => Promise<MicCancelResult | null>;
  refreshMicResolution: (sessionId: string) => Promise<MicCaptureResolution | null>;
  resetMicSession: () => void;
  claimMicRecovery: () => number | null;
  releaseMicRecovery: (operation: number) => void;
  invalidateMicCaptureOperations: () => void;
}

/** The student's microphone. `enumerationAllowed` false keeps the hook from listing
 *  devices on its own (the permission checks still run). */
export function useMicCapture(enumerationAllowed: boolean): UseMicCapture {
  const [controller] = useState(() => new MicController());
  const subscribe = useCallback(
    (onChange: () => void) => {
      controller.subscribe(onChange);
      return () => controller.subscribe(null);
    },
    [controller],
  );
  // Every update replaces `controller.state`, so the object itself is the snapshot.
  const state: MicState = useSyncExternalStore(subscribe, () => controller.state);

  useEffect(() => {
    void controller.checkPermissionAtMount();
  }, [controller]);

  useEffect(() => {
    if (enumerationAllowed) void controller.listDevicesOnEnable();
  }, [controller, enumerationAllowed]);

  useEffect(() => {
    const onFocus = () => controller.refreshOnFocus(enumerationAllowed);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [controller, enumerationAllowed]);

  // Private mirrors follow the rendered values after each render that changed them.
  const { selectedMicId, micDisconnected, micReconnected, micCaptureState } = state;
  useEffect(() => controller.followRendered({ selectedMicId }), [controller, selectedMicId]);
  useEffect(() => controller.followRendered({ micDisconnected }), [controller, micDisconnected]);
  useEffect(() => controller.followRendered({ micReconnected }), [controller, micReconnected]);

  // The device watch: during a capture, and after a disconnection until it is cleared.
  useEffect(() => {
    if (!controller.shouldWatch()) return;
    const timer = setInterval(() => void controller.checkCaptureDevice(), MIC_DEVICE_WATCH_MS);
    return () => clearInterval(timer);
  }, [controller, micCaptureState, micDisconnected, selectedMicId]);

  const operations = useMemo(
    () => ({
      openMicSettings: () => void controller.openMicSettings(),
      selectMicDevice: (id: string) => controller.selectMicDevice(id),
      stageMicDeviceForRecovery: (id: string) => controller.stageMicDeviceForRecovery(id),
      resetMicDisconnected: () => controller.resetMicDisconnected(),
      startMicCapture: (sessionId: string, levelChannel: Channel<AudioLevelMessage>, options?: MicStartOptions) =>
        controller.startMicCapture(sessionId, levelChannel, options),
      stopMicCapture: (options?: MicStopOptions) => controller.stopMicCapture(options),
      setMicCaptureMuted: (muted: boolean) => controller.setMicCaptureMuted(muted),
      setMicMuteIntent: (muted: boolean) => controller.setMicMuteIntent(muted),
      cancelMicCapture: () => controller.cancelMicCapture(),
      refreshMicResolution: (sessionId: string) => controller.refreshMicResolution(sessionId),
      resetMicSession: () => controller.resetMicSession(),
      claimMicRecovery: () => controller.claimMicRecovery(),
      releaseMicRecovery: (operation: number) => controller.releaseMicRecovery(operation),
      invalidateMicCaptureOperations: () => controller.invalidateMicCaptureOperations(),
    }),
    [controller],
  );

  return useMemo(() => ({ ...state, ...operations }), [state, operations]);
}
