import { AudioBarsIcon, MicOutlineIcon } from './icons';

export interface PrimerIntroProps {
  onContinue: () => void;
}

/** The primer's first screen. */
export function PrimerIntro({ onContinue }: PrimerIntroProps) {
  return (
    <div className="primer">
      <div className="primer-eyebrow">First-time setup</div>
      <h1 className="primer-heading">Let Velmoranth hear your{'\u00A0'}lesson</h1>
      <p className="primer-body">
        It captures both sides of your call — your tutor and you — so your notes write themselves.
      </p>
      <div className="primer-row">
        <AudioBarsIcon className="primer-row-icon" />
        <div className="primer-row-text">
          <div className="primer-row-label">Tutor audio (system audio)</div>
          <div className="primer-row-sub">Hears your tutor</div>
        </div>
      </div>
      <div className="primer-row">
        <MicOutlineIcon className="primer-row-icon" />
        <div className="primer-row-text">
          <div className="primer-row-label">Microphone</div>
          <div className="primer-row-sub">Hears your voice</div>
        </div>
      </div>
      <button type="button" className="primer-btn" onClick={onContinue}>
        Continue to permissions
      </button>
    </div>
  );
}
