import type { SessionPhase } from '../session';
import type { NoticeTone, NothingToSaveReason } from '../session';
import type { UploadPhase, UploadStepName } from '../upload';

export type View = 'setup' | 'recording' | 'confirm' | 'uploading' | 'done';
export type CirclePhase = 'recording' | 'confirm' | 'uploading' | 'done';

export interface ViewInputs {
  uploadPhase: UploadPhase;
  serverSessionId: string | null;
  sessionPhase: SessionPhase;
  uploadFlow: boolean;
}

/** The view follows from the upload state, the recording session and the upload-flow
 *  flag; it is never stored. */
export function pickView({ uploadPhase, serverSessionId, sessionPhase, uploadFlow }: ViewInputs): View {
  if (uploadPhase === 'done' && serverSessionId) return 'done';
  if (uploadFlow && uploadPhase !== 'done' && uploadPhase !== 'error') return 'uploading';
  if (sessionPhase === 'metadata' && (!uploadFlow || uploadPhase === 'error')) return 'confirm';
  if (sessionPhase === 'recording') return 'recording';
  return 'setup';
}

/** Setup is one group, the four session views the other; only a change of group fades. */
export function viewGroup(view: View): 'setup' | 'session' {
  return view === 'setup' ? 'setup' : 'session';
}

export type ProgressStep = 'uploading_tab' | 'uploading_mic' | 'creating_session' | 'done';

/** The steps a save walks through: the stream steps (the microphone first when the
 *  tutor's track is known to be silent), then the session request, then done. */
export function progressSteps(hasTab: boolean, hasMic: boolean, tabKnownSilent: boolean): ProgressStep[] {
  const streams: ProgressStep[] = [];
  if (hasTab) streams.push('uploading_tab');
  if (hasMic) streams.push('uploading_mic');
  if (tabKnownSilent && streams.length === 2) streams.reverse();
  return [...streams, 'creating_session', 'done'];
}

export interface CurrentStepInputs {
  uploadPhase: UploadPhase;
  uploadFlow: boolean;
  hookStep: UploadStepName | null;
  streamSteps: ProgressStep[];
}

/** The step the upload has reached, from the hook's phase and reported step. */
export function currentProgressStep({ uploadPhase, uploadFlow, hookStep, streamSteps }: CurrentStepInputs): ProgressStep | null {
  if (uploadPhase === 'error' || !uploadFlow) return null;
  if (uploadPhase === 'done') return 'done';
  if (hookStep === 'creating_session' || uploadPhase === 'upload_complete') return 'creating_session';
  if (hookStep !== null && streamSteps.includes(hookStep)) return hookStep;
  if (uploadPhase === 'uploading') return streamSteps[0] ?? 'creating_session';
  return null;
}

/** Where the circle's progress ring stands for a step. */
export function progressFraction(step: ProgressStep | null, streamSteps: ProgressStep[]): number {
  if (step === null) return 0;
  if (step === 'done') return 1;
  const n = streamSteps.length;
  const slot = 1 / (n + 1);
  if (step === 'creating_session') return n * slot + slot / 2;
  const i = streamSteps.indexOf(step);
  return i < 0 ? 0 : i * slot + slot / 2;
}

/** The two-line label under the circle while uploading. */
export function progressLabel(step: ProgressStep | null): [string, string] {
  if (step === 'uploading_tab') return ['Uploading', 'system audio'];
  if (step === 'uploading_mic') return ['Uploading', 'microphone audio'];
  return ['Starting', 'processing'];
}

export interface SaveNotice {
  message: string;
  tone: 'danger' | NoticeTone;
}

const NOTHING_TO_SAVE: Record<NothingToSaveReason, string> = {
  micAndTab:
    'No sound was recorded from your microphone or your tutor’s audio, so there’s nothing to save. Start a new recording.',
  tabMicMuted:
    'Your tutor’s audio was silent and your microphone was turned off, so there’s nothing to save. Start a new recording.',
  tabNoMic:
    'Your tutor’s audio was silent and there’s no microphone audio, so there’s nothing to save. Start a new recording.',
};
const NOTHING_RECORDED = "No audio was recorded, so there's nothing to save. Start a new recording.";
export const LIMIT_NOTICE = 'Recording stopped at the 3-hour limit. Audio through the limit was saved.';
export const MIC_PREPARING_NOTICE = "Microphone audio is still being prepared. Save will be available when it's ready.";

export interface NoticeInputs {
  nothingToSave: boolean;
  nothingToSaveReason: NothingToSaveReason | null;
  stoppedAtLimit: boolean;
  anyUploadable: boolean;
  micPreparing: boolean;
  micNotice: { notice: string | null; tone?: NoticeTone };
  tabNotice: { notice: string | null; tone?: NoticeTone } | null;
}

const TONE_ORDER: Record<SaveNotice['tone'], number> = { danger: 0, warning: 1, info: 2 };

/** The notices above the save form, the most serious first. */
export function saveNotices(input: NoticeInputs): SaveNotice[] {
  if (input.nothingToSave) {
    const text = input.nothingToSaveReason ? NOTHING_TO_SAVE[input.nothingToSaveReason] : NOTHING_RECORDED;
    return [{ message: text, tone: 'danger' }];
  }
  const list: SaveNotice[] = [];
  if (input.stoppedAtLimit && input.anyUploadable) list.push({ message: LIMIT_NOTICE, tone: 'info' });
  if (input.micPreparing) list.push({ message: MIC_PREPARING_NOTICE, tone: 'info' });
  else if (input.micNotice.notice) list.push({ message: input.micNotice.notice, tone: input.micNotice.tone ?? 'info' });
  if (!input.micPreparing && input.tabNotice?.notice) {
    list.push({ message: input.tabNotice.notice, tone: input.tabNotice.tone ?? 'info' });
  }
  // Array.prototype.sort is stable.
  return list.sort((a, b) => TONE_ORDER[a.tone] - TONE_ORDER[b.tone]);
}

/** The service's page of a session: the id is one path segment, whatever it holds. */
export function sessionPageUrl(base: string, serverSessionId: string): string {
  return `${base}/sessions/${encodeURIComponent(serverSessionId)}`;
}
