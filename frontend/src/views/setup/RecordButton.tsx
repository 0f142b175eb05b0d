import { Tooltip } from '../../ui';

export interface RecordButtonProps {
  disabled?: boolean;
  onStart: () => void;
}

/** The large round button that starts a recording. */
export function RecordButton({ disabled = false, onStart }: RecordButtonProps) {
  return (
    <div className="record-button">
      <Tooltip text="Start recording your session" position="top">
        <button
          type="button"
          className="record-button-vinyl"
          aria-label="Start recording"
          disabled={disabled}
          onClick={onStart}
        >
          <span className="record-button-dot" />
        </button>
      </Tooltip>
      <span className="record-button-label">Start Recording</span>
    </div>
  );
}
