import { describe, expect, it } from 'vitest';
import { controlWarning, selectWarnings, type WarningInputs } from '../../src/app/warnings';

const quiet: WarningInputs = {
  recordingActive: true,
  terminating: false,
  inRecordingView: true,
  systemStart: 'idle',
  muteToggle: false,
  micCaptureIdle: false,
  micErrorPresent: false,
  micParticipation: 'participating',
  micDisconnected: false,
  micSilentFires: false,
  limitWarning: false,
  silenceWarning: false,
  controlFailure: null,
  dismissed: { micUnavailable: false, mic: false, micSilent: false },
};
const unavailable = { micCaptureIdle: true, micErrorPresent: true };

describe('selectWarnings', () => {
  it.each<[string, Partial<WarningInputs>, { primary: string | null; secondary: string | null; slowStart?: boolean; hidden?: boolean }]>([
    ['nothing wrong', {}, { primary: null, secondary: null }],
    ['system lost wins over every microphone warning', { systemStart: 'died', micDisconnected: true, ...unavailable }, { primary: 'system', secondary: null }],
    ['microphone unavailable before disconnected', { ...unavailable, micDisconnected: true }, { primary: 'micUnavailable', secondary: null }],
    ['dismissed unavailable lets disconnected through', { ...unavailable, micDisconnected: true, dismissed: { micUnavailable: true, mic: false, micSilent: false } }, { primary: 'mic', secondary: null }],
    ['muted hides microphone warnings', { muteToggle: true, micDisconnected: true, micSilentFires: true }, { primary: null, secondary: null }],
    ['a control failure takes the microphone slot', { micDisconnected: true, controlFailure: { muting: true, retired: false } }, { primary: 'micMuteUnknown', secondary: null }],
    ['but never the system slot', { systemStart: 'died', controlFailure: { muting: true, retired: true } }, { primary: 'system', secondary: null }],
    ['slow start replaces limit and silence', { systemStart: 'not_started', limitWarning: true, silenceWarning: true }, { primary: null, secondary: null, slowStart: true, hidden: true }],
    ['limit before silence', { limitWarning: true, silenceWarning: true }, { primary: null, secondary: 'limit' }],
    ['silence is held back by an unavailable microphone', { ...unavailable, silenceWarning: true }, { primary: 'micUnavailable', secondary: null }],
    ['a primary and a secondary hide the bottom bar', { micSilentFires: true, limitWarning: true }, { primary: 'micSilent', secondary: 'limit', hidden: true }],
    ['nothing shows once stopping', { recordingActive: false, terminating: true, systemStart: 'died', limitWarning: true }, { primary: null, secondary: null }],
  ])('%s', (_name, inputs, expected) => {
    const w = selectWarnings({ ...quiet, ...inputs });
    expect(w.primary).toBe(expected.primary);
    expect(w.secondary).toBe(expected.secondary);
    expect(w.slowStart).toBe(expected.slowStart ?? false);
    expect(w.bottomBarHidden).toBe(expected.hidden ?? false);
  });

  it.each<[string, Partial<WarningInputs>, string, boolean]>([
    ['stopping', { recordingActive: false, terminating: true }, 'Recording stopped', false],
    ['system lost is assertive', { systemStart: 'died' }, 'System audio lost — tutor audio is not being captured', true],
    ['slow start joins headline and body', { systemStart: 'not_started' }, "Your tutor's audio isn't being recorded yet Keep recording your voice, or stop and start again", false],
    ['silent microphone is polite', { micSilentFires: true }, 'Can’t hear your microphone — check it or choose another', false],
    ['unknown mute is assertive and named', { controlFailure: { muting: true, retired: false }, micSilentFires: true }, 'Microphone couldn’t be muted — stop the recording to protect your privacy', true],
    ['limit', { limitWarning: true }, 'Stops automatically at 3:00:00', false],
    ['quiet', {}, '', false],
  ])('live region: %s', (_name, inputs, text, assertive) => {
    const w = selectWarnings({ ...quiet, ...inputs });
    expect(w.liveText).toBe(text);
    expect(w.liveAssertive).toBe(assertive);
  });

  it('shows the slow-start notice compact under a microphone warning only', () => {
    expect(selectWarnings({ ...quiet, systemStart: 'not_started', micSilentFires: true }).slowStartCompact).toBe(true);
    expect(selectWarnings({ ...quiet, systemStart: 'not_started' }).slowStartCompact).toBe(false);
  });
});

describe('controlWarning', () => {
  it.each([
    [{ muting: true, retired: true }, 'micMuteStopped'],
    [{ muting: true, retired: false }, 'micMuteUnknown'],
    [{ muting: false, retired: false }, 'micUnmuteUnknown'],
    [{ muting: false, retired: true }, null],
    [null, null],
  ])('%o', (failure, warning) => {
    expect(controlWarning(failure)).toBe(warning);
  });
});
