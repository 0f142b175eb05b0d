import { ClockIcon } from '@phosphor-icons/react/dist/csr/Clock';
import { HourglassIcon } from '@phosphor-icons/react/dist/csr/Hourglass';
import { XIcon } from '@phosphor-icons/react/dist/csr/X';
import { MicFailureIcon, SpeakerFailureIcon } from '../recording';
import { isMicWarning, WARNING_TEXTS, warningFamily } from './warningTypes';
import type { WarningType } from './warningTypes';

export interface WarningChipProps {
  type: WarningType;
  onDismiss?: () => void;
}

function WarningIcon({ type }: { type: WarningType }) {
  if (isMicWarning(type)) return <MicFailureIcon />;
  switch (type) {
    case 'system':
      return <SpeakerFailureIcon />;
    case 'limit':
      return <ClockIcon size={14} weight="regular" aria-hidden="true" data-testid="recording-warning-limit-icon" />;
    case 'slowStart':
      return <HourglassIcon size={14} weight="regular" aria-hidden="true" data-testid="slow-start-hourglass-icon" />;
    default:
      return <HourglassIcon size={14} weight="regular" aria-hidden="true" data-testid="recording-warning-silence-icon" />;
  }
}

/** A one-line warning under the session circle. */
export function WarningChip({ type, onDismiss }: WarningChipProps) {
  return (
    <div className={`recording-warning-chip recording-warning-chip--${warningFamily(type)}`} data-warning-type={type}>
      <WarningIcon type={type} />
      <span className="recording-warning-chip-text">{WARNING_TEXTS[type]}</span>
      {onDismiss && (
        <button type="button" className="recording-warning-dismiss" aria-label="Dismiss warning" onClick={onDismiss}>
          <XIcon size={14} weight="regular" aria-hidden="true" />
        </button>
      )}
    </div>
  );
}
