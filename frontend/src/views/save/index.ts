export { DiscardDialog } from './DiscardDialog';
export type { DiscardDialogProps } from './DiscardDialog';
export { formatElapsed } from './formatElapsed';
export { LanguagePicker } from './LanguagePicker';
export type { LanguagePickerProps } from './LanguagePicker';
export { findSessionLanguage, readLastLanguage, SESSION_LANGUAGES, sessionLanguageOrNone } from './languages';
export type { SessionLanguage } from './languages';
export { DISCARD_ERROR, SaveSessionForm, SESSION_TITLE_MAX_LENGTH } from './SaveSessionForm';
export type { SaveFormValues, SaveNotice, SaveNoticeTone, SaveSessionFormProps, SaveFormDraft } from './SaveSessionForm';
