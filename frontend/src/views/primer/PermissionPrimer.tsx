import { useCallback, useEffect, useState } from 'react';
import { useReducedMotion } from '../shared';
import { PrimerConfirm } from './PrimerConfirm';
import { PrimerIntro } from './PrimerIntro';
import { PrimerStep } from './PrimerStep';

export type PrimerStepName = 'primer' | 'screen' | 'mic' | 'granted' | 'confirm';

/** How long the granted microphone step stays while its exit animation runs. */
export const GRANTED_PAUSE_MS = 170;

export interface PermissionPrimerProps {
  screenGranted: boolean;
  micGranted: boolean;
  resumeAtMic: boolean;
  onArmScreen: () => void;
  onRequestMic: () => Promise<boolean>;
  onOpenScreenSettings: () => void;
  onOpenMicSettings: () => void;
  onComplete: () => void;
}

/** The macOS first-run flow that explains and asks for both permissions in turn. */
export function PermissionPrimer({
  screenGranted,
  micGranted,
  resumeAtMic,
  onArmScreen,
  onRequestMic,
  onOpenScreenSettings,
  onOpenMicSettings,
  onComplete,
}: PermissionPrimerProps) {
  const reducedMotion = useReducedMotion();
  const [step, setStep] = useState<PrimerStepName>(resumeAtMic ? 'mic' : 'primer');
  const [screenArmed, setScreenArmed] = useState(false);
  const [focusReturned, setFocusReturned] = useState(false);
  const [micDenied, setMicDenied] = useState(false);
  const [micBusy, setMicBusy] = useState(false);

  const afterMic: PrimerStepName = reducedMotion ? 'confirm' : 'granted';
  const finishMic = useCallback(() => {
    setStep((current) => (current === 'mic' ? afterMic : current));
  }, [afterMic]);

  // A granted permission moves on as soon as it is reported, also at mount.
  if (step === 'screen' && screenGranted) setStep('mic');
  if (step === 'mic' && micGranted) setStep(afterMic);

  useEffect(() => {
    if (step !== 'granted') return;
    const timer = setTimeout(() => setStep('confirm'), GRANTED_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [step]);

  // Coming back from the system's dialog or settings focuses the window again.
  useEffect(() => {
    if (step !== 'screen' || !screenArmed) return;
    const onFocus = () => setFocusReturned(true);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [step, screenArmed]);

  const allowScreen = () => {
    setFocusReturned(false);
    setScreenArmed(true);
    onArmScreen();
  };

  const allowMic = async () => {
    setMicBusy(true);
    try {
      if (await onRequestMic()) finishMic();
      else setMicDenied(true);
    } catch {
      setMicDenied(true);
    } finally {
      setMicBusy(false);
    }
  };

  switch (step) {
    case 'primer':
      return <PrimerIntro onContinue={() => setStep('screen')} />;
    case 'screen':
      return (
        <PrimerStep
          kind="screen"
          state={screenArmed && focusReturned && !screenGranted ? 'recovery' : 'request'}
          busy={screenArmed && !focusReturned && !screenGranted}
          onAllow={allowScreen}
          onOpenSettings={onOpenScreenSettings}
        />
      );
    case 'mic':
    case 'granted':
      return (
        <PrimerStep
          kind="mic"
          state={micDenied && !micGranted ? 'recovery' : 'request'}
          busy={micBusy}
          exiting={step === 'granted'}
          onAllow={() => void allowMic()}
          onOpenSettings={onOpenMicSettings}
        />
      );
    case 'confirm':
      return <PrimerConfirm onContinue={onComplete} />;
  }
}
