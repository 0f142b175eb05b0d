export type WarningType =
  | 'mic'
  | 'micSilent'
  | 'micUnavailable'
  | 'micMuteStopped'
  | 'micMuteUnknown'
  | 'micUnmuteUnknown'
  | 'system'
  | 'limit'
  | 'slowStart'
  | 'silence';

/** A failed track, or a hint. */
export type WarningFamily = 'failure' | 'advisory';

export const WARNING_TEXTS: Readonly<Record<WarningType, string>> = {
  mic: 'Microphone disconnected — recording continues without mic audio',
  micSilent: 'Can’t hear your microphone — check it or choose another',
  micUnavailable: 'Microphone unavailable — reconnect or choose a device',
  micMuteStopped: 'Microphone couldn’t be muted, so it was turned off',
  micMuteUnknown: 'Microphone couldn’t be muted — stop the recording to protect your privacy',
  micUnmuteUnknown: 'Microphone couldn’t be unmuted — your voice may not be recorded',
  system: 'System audio lost — tutor audio is not being captured',
  limit: 'Stops automatically at 3:00:00',
  slowStart: "Your tutor's audio isn't being recorded yet",
  silence: 'No audio detected — waiting for the call to start?',
};

const MIC_WARNING_TYPES: readonly WarningType[] = [
  'mic',
  'micSilent',
  'micUnavailable',
  'micMuteStopped',
  'micMuteUnknown',
  'micUnmuteUnknown',
];

export function isMicWarning(type: WarningType): boolean {
  return MIC_WARNING_TYPES.includes(type);
}

/** The microphone types and `system` are failures; every other type is advisory. */
export function warningFamily(type: WarningType): WarningFamily {
  return isMicWarning(type) || type === 'system' ? 'failure' : 'advisory';
}
