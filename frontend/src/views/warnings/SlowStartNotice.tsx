import { HourglassIcon } from '@phosphor-icons/react/dist/csr/Hourglass';
import { WarningChip } from './WarningChip';

export type SlowStartState = 'idle' | 'died' | 'not_started';

export interface SlowStartNoticeProps {
  state: SlowStartState;
  onStop: () => void;
  compact?: boolean;
}

/** The notice for a tutor side that has not started, with its own stop button. */
export function SlowStartNotice({ state, onStop, compact = false }: SlowStartNoticeProps) {
  if (state === 'idle') return null;
  if (state === 'died') return <WarningChip type="system" />;
  if (compact) return <WarningChip type="slowStart" />;
  return (
    <div className="slow-start-notice recording-warning-chip--advisory" data-state={state} data-warning-type="slowStart">
      <div className="slow-start-notice-content">
        <div className="slow-start-notice-title">
          <HourglassIcon size={14} weight="regular" aria-hidden="true" data-testid="slow-start-hourglass-icon" />
          <span className="slow-start-notice-headline">Your tutor's audio isn't being recorded yet</span>
        </div>
        <div className="slow-start-notice-body">Keep recording your voice, or stop and start again</div>
      </div>
      <button type="button" className="slow-start-notice-action" onClick={onStop}>
        Stop recording
      </button>
    </div>
  );
}
