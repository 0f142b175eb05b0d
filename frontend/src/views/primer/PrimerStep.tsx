import { SERVICE_ORIGIN } from '../../config';
import { opener } from '../../native';
import { AudioBarsIcon, MicOutlineIcon } from './icons';

export type PrimerStepKind = 'screen' | 'mic';
export type PrimerStepState = 'request' | 'recovery';

export const SCREEN_LEARN_MORE_URL = `${SERVICE_ORIGIN}/support#screen-recording-vs-audio`;

const STEPS = {
  screen: {
    eyebrow: 'Step 1 of 2',
    heading: 'Hearing your tutor',
    requestBody: "Velmoranth listens to your call's system audio to capture your tutor's side.",
    requestButton: 'Allow system audio',
    recoveryBody:
      'Velmoranth needs Screen Recording access. Open System Settings, toggle Velmoranth on, and this will continue.',
    footnote: 'macOS will ask for Screen Recording permission, but Velmoranth will only ever record your audio.',
    learnMore: SCREEN_LEARN_MORE_URL as string | null,
    Hero: AudioBarsIcon,
    active: 0,
  },
  mic: {
    eyebrow: 'Step 2 of 2',
    heading: 'Hearing you',
    requestBody: 'Now your microphone, so Velmoranth captures your side too. This is the last step.',
    requestButton: 'Allow microphone',
    recoveryBody: 'Velmoranth needs microphone access. Open System Settings, allow it, and this will continue.',
    footnote: 'Nothing records until you press "Start Recording"',
    learnMore: null as string | null,
    Hero: MicOutlineIcon,
    active: 1,
  },
} as const;

export interface PrimerStepProps {
  kind: PrimerStepKind;
  state: PrimerStepState;
  onAllow: () => void;
  onOpenSettings: () => void;
  busy?: boolean;
  exiting?: boolean;
}

function openLearnMore(url: string) {
  opener.openUrl(url).catch(() => {
    window.open(url, '_blank');
  });
}

/** One permission step of the primer: a request, or the way back after a refusal. */
export function PrimerStep({ kind, state, onAllow, onOpenSettings, busy = false, exiting = false }: PrimerStepProps) {
  const step = STEPS[kind];
  const recovery = state === 'recovery';
  const { Hero } = step;
  return (
    <div className={exiting ? 'primer primer--exit' : 'primer'}>
      <div className="primer-eyebrow">{step.eyebrow}</div>
      <Hero size={30} className="primer-hero-icon" />
      <h1 className="primer-heading">{step.heading}</h1>
      <p className="primer-body">{recovery ? step.recoveryBody : step.requestBody}</p>
      <button
        type="button"
        className="primer-btn"
        disabled={busy || exiting}
        onClick={recovery ? onOpenSettings : onAllow}
      >
        {recovery ? 'Open System Settings' : step.requestButton}
      </button>
      <div className="primer-dots" aria-hidden="true">
        <span className={step.active === 0 ? 'primer-dot active' : 'primer-dot'} />
        <span className={step.active === 1 ? 'primer-dot active' : 'primer-dot'} />
      </div>
      {!recovery && (
        <p className="primer-footnote">
          {step.footnote}
          {step.learnMore !== null && (
            <>
              {' '}
              <button
                type="button"
                className="primer-footnote-link"
                aria-label="Learn more about Screen Recording and audio"
                onClick={() => openLearnMore(step.learnMore as string)}
              >
                Learn more
              </button>
            </>
          )}
        </p>
      )}
    </div>
  );
}
