import { WARNING_TEXTS as WARNING_TEXT, type WarningType } from '../views';

export type { WarningType };
export type ControlWarning = 'micMuteStopped' | 'micMuteUnknown' | 'micUnmuteUnknown';

export const SLOW_START_BODY = 'Keep recording your voice, or stop and start again';

/** The warning a failed mute control leaves, if any. */
export function controlWarning(failure: { muting: boolean; retired: boolean } | null): ControlWarning | null {
  if (!failure) return null;
  if (failure.muting) return failure.retired ? 'micMuteStopped' : 'micMuteUnknown';
  return failure.retired ? null : 'micUnmuteUnknown';
}

export interface WarningInputs {
  recordingActive: boolean;
  terminating: boolean;
  inRecordingView: boolean;
  systemStart: 'idle' | 'not_started' | 'died';
  muteToggle: boolean;
  micCaptureIdle: boolean;
  micErrorPresent: boolean;
  micParticipation: 'absent' | 'participating' | 'muted' | 'retired';
  micDisconnected: boolean;
  micSilentFires: boolean;
  limitWarning: boolean;
  silenceWarning: boolean;
  controlFailure: { muting: boolean; retired: boolean } | null;
  dismissed: { micUnavailable: boolean; mic: boolean; micSilent: boolean };
}

export interface WarningSelection {
  primary: WarningType | null;
  slowStart: boolean;
  /** The slow-start notice in its one-line form, under a microphone warning. */
  slowStartCompact: boolean;
  secondary: 'limit' | 'silence' | null;
  showStack: boolean;
  bottomBarHidden: boolean;
  liveText: string;
  liveAssertive: boolean;
  /** The microphone-unavailable condition, dismissed or not. */
  micUnavailableCondition: boolean;
}

/** Which warnings show while recording, in which slots, and what the live region says. */
export function selectWarnings(i: WarningInputs): WarningSelection {
  const active = i.recordingActive;
  const systemLost = active && i.systemStart === 'died';
  const slowStart = active && i.systemStart === 'not_started';
  const micUnavailableCondition =
    !i.muteToggle &&
    i.micCaptureIdle &&
    i.micErrorPresent &&
    (i.micParticipation === 'participating' || i.micParticipation === 'retired');
  const micUnavailable = active && micUnavailableCondition && !i.dismissed.micUnavailable;
  const micGone = active && !i.muteToggle && i.micDisconnected && !i.dismissed.mic;
  const micSilent = active && !i.muteToggle && i.micSilentFires && !i.dismissed.micSilent;
  const limit = active && i.limitWarning;
  const silence = active && i.silenceWarning && !micUnavailable;
  const control = active ? controlWarning(i.controlFailure) : null;

  let primary: WarningType | null = systemLost
    ? 'system'
    : micUnavailable
      ? 'micUnavailable'
      : micGone
        ? 'mic'
        : micSilent
          ? 'micSilent'
          : null;
  if (control && primary !== 'system') primary = control;

  const secondary: 'limit' | 'silence' | null = slowStart ? null : limit ? 'limit' : silence ? 'silence' : null;
  const showStack = primary !== null || slowStart || secondary !== null;
  const primaryIsMic = primary !== null && primary !== 'system';
  const bottomBarHidden = slowStart || (primary !== null && secondary !== null);

  let liveText = '';
  if (i.inRecordingView && i.terminating) liveText = 'Recording stopped';
  else if (control && primary === control) liveText = WARNING_TEXT[control];
  else if (systemLost) liveText = WARNING_TEXT.system;
  else if (micUnavailable) liveText = WARNING_TEXT.micUnavailable;
  else if (micGone) liveText = WARNING_TEXT.mic;
  else if (micSilent) liveText = WARNING_TEXT.micSilent;
  else if (slowStart) liveText = `${WARNING_TEXT.slowStart} ${SLOW_START_BODY}`;
  else if (limit) liveText = WARNING_TEXT.limit;
  else if (silence) liveText = WARNING_TEXT.silence;

  const liveAssertive =
    active && (systemLost || primary === 'micMuteUnknown' || micUnavailable || micGone);

  return {
    primary,
    slowStart,
    slowStartCompact: slowStart && primaryIsMic,
    secondary,
    showStack,
    bottomBarHidden,
    liveText,
    liveAssertive,
    micUnavailableCondition,
  };
}
