import type { ReactNode } from 'react';
import type { CapturePermissionStatus } from '../../native';
import type { LevelRef, MicDevice } from '../shared';
import { MicAccessBanner } from './MicAccessBanner';
import { RecordButton } from './RecordButton';
import { ScreenPermissionCard } from './ScreenPermissionCard';
import { SetupMicSelector } from './SetupMicSelector';

/** The system-audio permission status as the native side reports it. */
export type ScreenPermissionStatus = CapturePermissionStatus;

export interface SetupViewProps {
  micPermission: boolean;
  micDevices: readonly MicDevice[];
  selectedMicId: string | null | undefined;
  micMuted: boolean;
  onToggleMicMute: () => void;
  onSelectMicDevice: (id: string) => void;
  permissionLoading: boolean;
  micPermissionLoading: boolean;
  screenPermission: ScreenPermissionStatus | null | undefined;
  onOpenSettings: () => void;
  onOpenMicSettings: () => void;
  onStartRecording: () => void;
  disabled?: boolean;
  micLevelRef?: LevelRef | null;
  notice?: ReactNode;
}

/** What a signed-in user sees before a recording. */
export function SetupView({
  micPermission,
  micDevices,
  selectedMicId,
  micMuted,
  onToggleMicMute,
  onSelectMicDevice,
  permissionLoading,
  micPermissionLoading,
  screenPermission,
  onOpenSettings,
  onOpenMicSettings,
  onStartRecording,
  disabled = false,
  micLevelRef,
  notice,
}: SetupViewProps) {
  if (permissionLoading || micPermissionLoading) {
    return <div className="loading">Checking permissions...</div>;
  }
  if (screenPermission?.screen_recording === true) {
    return (
      <div className="setup-view">
        {!micPermission && <MicAccessBanner onOpenSettings={onOpenMicSettings} />}
        <div className="setup-view-center">
          <RecordButton disabled={disabled} onStart={onStartRecording} />
          {notice}
        </div>
        {micPermission && (
          <div className="setup-view-mic">
            <SetupMicSelector
              devices={micDevices}
              selectedId={selectedMicId}
              isMuted={micMuted}
              onToggleMute={onToggleMicMute}
              onSelectDevice={onSelectMicDevice}
              micLevelRef={micLevelRef}
            />
          </div>
        )}
      </div>
    );
  }
  return (
    <div className="setup-permission">
      <ScreenPermissionCard expired={screenPermission?.was_previously_granted ?? false} onOpenSettings={onOpenSettings} />
    </div>
  );
}
