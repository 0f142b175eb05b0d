// Which warning the pill shows, most urgent first.

export type PillWarning = 'system' | 'sessionLimit' | 'mic' | 'micSilent' | 'micMuteFailed' | 'stalled';

export interface PillWarningInputs {
  /** The recording session is stopping or stopped. */
  terminating: boolean;
  /** The system-audio start detector says the capture died. */
  systemAudioDied: boolean;
  sessionLimitWarning: boolean;
  micDisconnected: boolean;
  micMutedByUser: boolean;
  micSilent: boolean;
  /** The levels stopped arriving. */
  stale: boolean;
  /** A mute whose outcome is unknown: the control failure is muting and not retired. */
  micMuteOutcomeUnknown: boolean;
}

export function choosePillWarning(inputs: PillWarningInputs): PillWarning | null {
  const base = ((): PillWarning | null => {
    if (inputs.terminating) return null;
    if (inputs.systemAudioDied) return 'system';
    if (inputs.sessionLimitWarning) return 'sessionLimit';
    if (inputs.micDisconnected && !inputs.micMutedByUser) return 'mic';
    if (inputs.micSilent) return 'micSilent';
    if (inputs.stale) return 'stalled';
    return null;
  })();
  if (inputs.micMuteOutcomeUnknown && !inputs.terminating && base !== 'system') return 'micMuteFailed';
  return base;
}
