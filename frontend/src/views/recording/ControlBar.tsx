import { DotsThreeIcon } from '@phosphor-icons/react/dist/csr/DotsThree';
import { PhoneDisconnectIcon } from '@phosphor-icons/react/dist/csr/PhoneDisconnect';
import { useState } from 'react';
import { Tooltip } from '../../ui';
import type { LevelRef, MicDevice } from '../shared';
import { RecordingMicControl } from './RecordingMicControl';

export interface ControlBarProps {
  micDevices: readonly MicDevice[];
  selectedMicId: string | null | undefined;
  micMuted: boolean;
  onToggleMicMute: () => void;
  onSelectMicDevice: (id: string) => void;
  micLevelRef?: LevelRef | null;
  micFailed: boolean;
  micPickerDisabled: boolean;
  isStopping: boolean;
  onStop: () => void;
}

/** The row under the session circle while recording: microphone control and stop. */
export function ControlBar({
  micDevices,
  selectedMicId,
  micMuted,
  onToggleMicMute,
  onSelectMicDevice,
  micLevelRef,
  micFailed,
  micPickerDisabled,
  isStopping,
  onStop,
}: ControlBarProps) {
  // While stopping, the picker keeps the state it had, so it neither appears nor
  // vanishes during the stop.
  const [pickerDisabled, setPickerDisabled] = useState(micPickerDisabled);
  if (!isStopping && pickerDisabled !== micPickerDisabled) setPickerDisabled(micPickerDisabled);

  return (
    <div className="control-bar">
      <RecordingMicControl
        devices={micDevices}
        selectedId={selectedMicId}
        isMuted={micMuted}
        micFailed={micFailed}
        pickerDisabled={pickerDisabled}
        onToggleMute={onToggleMicMute}
        onSelectDevice={onSelectMicDevice}
        micLevelRef={micLevelRef}
      />
      <div className="stop-button-wrap">
        <Tooltip text="End recording" position="top">
          <button
            type="button"
            className="stop-button"
            disabled={isStopping}
            aria-label={isStopping ? 'Stopping recording...' : 'Stop recording'}
            onClick={onStop}
          >
            {isStopping ? (
              <span className="stop-button-stopping" aria-hidden="true">
                <DotsThreeIcon size={18} weight="bold" />
              </span>
            ) : (
              <PhoneDisconnectIcon size={20} />
            )}
          </button>
        </Tooltip>
      </div>
    </div>
  );
}
