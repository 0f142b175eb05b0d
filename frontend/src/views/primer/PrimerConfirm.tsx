import { AudioBarsIcon, CheckMarkIcon, MicOutlineIcon } from './icons';

export interface PrimerConfirmProps {
  onContinue: () => void;
}

/** The primer's last screen, once both permissions are granted. */
export function PrimerConfirm({ onContinue }: PrimerConfirmProps) {
  return (
    <div className="primer primer--confirm">
      <span className="primer-crown" aria-hidden="true">
        <CheckMarkIcon size={30} />
      </span>
      <h1 className="primer-heading">You're all set</h1>
      <p className="primer-body">
        Join your lesson and press Start Recording when you're ready. Velmoranth listens quietly in the background.
      </p>
      <div className="primer-row primer-row--confirmed">
        <AudioBarsIcon className="primer-row-icon" />
        <div className="primer-row-label">System audio</div>
        <CheckMarkIcon className="primer-row-check" />
      </div>
      <div className="primer-row primer-row--confirmed">
        <MicOutlineIcon className="primer-row-icon" />
        <div className="primer-row-label">Microphone</div>
        <CheckMarkIcon className="primer-row-check" />
      </div>
      <button type="button" className="primer-btn" onClick={onContinue}>
        Start using Velmoranth
      </button>
    </div>
  );
}
