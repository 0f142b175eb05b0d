import { MicrophoneIcon } from '@phosphor-icons/react/dist/csr/Microphone';
import { SpeakerHighIcon } from '@phosphor-icons/react/dist/csr/SpeakerHigh';

export type FailedTrack = 'microphone' | 'speaker';

export interface TrackFailureIconProps {
  track: FailedTrack;
  className?: string;
  size?: number;
}

/** The icon of a failed track, with a small "!" at its top right corner. */
export function TrackFailureIcon({ track, className, size = 14 }: TrackFailureIconProps) {
  return (
    <span
      className={className ? `track-failure-icon ${className}` : 'track-failure-icon'}
      data-testid={`${track}-failure-icon`}
      aria-hidden="true"
      style={{ width: size, height: size }}
    >
      {track === 'microphone' ? (
        <MicrophoneIcon size={size} weight="regular" />
      ) : (
        <SpeakerHighIcon size={size} weight="regular" />
      )}
      <span className="track-failure-icon-modifier">!</span>
    </span>
  );
}

export type FixedTrackFailureIconProps = Omit<TrackFailureIconProps, 'track'>;

export function SpeakerFailureIcon(props: FixedTrackFailureIconProps) {
  return <TrackFailureIcon {...props} track="speaker" />;
}

export function MicFailureIcon(props: FixedTrackFailureIconProps) {
  return <TrackFailureIcon {...props} track="microphone" />;
}
