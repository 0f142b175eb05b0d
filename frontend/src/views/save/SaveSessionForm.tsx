import { InfoIcon } from '@phosphor-icons/react/dist/csr/Info';
import { WarningIcon } from '@phosphor-icons/react/dist/csr/Warning';
import { useEffect, useState } from 'react';
import type { FormEvent } from 'react';
import { openSettingsStore, readSetting } from '../../settings';
import { DiscardDialog } from './DiscardDialog';
import { formatElapsed } from './formatElapsed';
import { LanguagePicker } from './LanguagePicker';
import { findSessionLanguage } from './languages';

export type SaveNoticeTone = 'danger' | 'warning' | 'info';

export interface SaveNotice {
  message: string;
  tone: SaveNoticeTone;
}

export interface SaveFormValues {
  targetLanguage: string;
  tutorName: string;
  sessionTitle: string;
}

/** What the user typed into the two text fields. */
export interface SaveFormDraft {
  tutorName: string;
  sessionTitle: string;
}

export interface SaveSessionFormProps {
  onSave: (values: SaveFormValues) => unknown;
  onDiscard: () => Promise<unknown>;
  sessionElapsedSeconds: number;
  targetLanguage: string;
  onLanguageChange: (code: string) => void;
  disabled: boolean;
  saveDisabled?: boolean;
  uploadError?: string | null;
  statusTitle?: string;
  saveNotices?: readonly SaveNotice[];
  saveLabel?: string;
  /** Called once at mount: the text fields of an earlier form for the same session
   *  (one that left the screen, say while the user signed in again), or null. */
  restoreDraft?: () => SaveFormDraft | null;
  /** Called with the text fields whenever the user edits one. */
  onDraftChange?: (draft: SaveFormDraft) => void;
}

export const SESSION_TITLE_MAX_LENGTH = 100;
export const DISCARD_ERROR = "We couldn't discard this recording.\nTry again.";

const NO_NOTICES: readonly SaveNotice[] = [];

/** Stores the tutor name (only when non-empty) and the language of a submitted form.
 *  Failures are dropped: the values stay in effect for this run. */
async function rememberFormValues(values: SaveFormValues): Promise<void> {
  try {
    const store = await openSettingsStore();
    if (values.tutorName !== '') await store.set('lastTutorName', values.tutorName);
    await store.set('lastLanguage', values.targetLanguage);
  } catch {
    // Not stored; nothing to show.
  }
}

/** The confirm view's form: language, tutor and title, with Save and Discard. */
export function SaveSessionForm({
  onSave,
  onDiscard,
  sessionElapsedSeconds,
  targetLanguage,
  onLanguageChange,
  disabled,
  saveDisabled = false,
  uploadError,
  statusTitle = 'Session recorded',
  saveNotices = NO_NOTICES,
  saveLabel = 'Save Session',
  restoreDraft,
  onDraftChange,
}: SaveSessionFormProps) {
  const [restored] = useState(() => restoreDraft?.() ?? null);
  const [tutorName, setTutorName] = useState(restored?.tutorName ?? '');
  const [sessionTitle, setSessionTitle] = useState(restored?.sessionTitle ?? '');
  const [dialogOpen, setDialogOpen] = useState(false);
  const [discarding, setDiscarding] = useState(false);
  const [discardError, setDiscardError] = useState<string | null>(null);

  useEffect(() => {
    // What the user typed for this session wins over the remembered tutor name.
    if (restored) return undefined;
    let mounted = true;
    void readSetting('lastTutorName').then((stored) => {
      if (mounted && typeof stored === 'string' && stored !== '') setTutorName(stored);
    });
    return () => {
      mounted = false;
    };
  }, [restored]);

  const editTutorName = (value: string) => {
    setTutorName(value);
    onDraftChange?.({ tutorName: value, sessionTitle });
  };
  const editSessionTitle = (value: string) => {
    setSessionTitle(value);
    onDraftChange?.({ tutorName, sessionTitle: value });
  };

  // A code the picker cannot show counts as no language.
  const languageSelected = findSessionLanguage(targetLanguage) !== undefined;
  // Nothing saves behind the open discard dialog.
  const saveBlocked = disabled || saveDisabled || discarding || dialogOpen || !languageSelected;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (saveBlocked) return;
    const values: SaveFormValues = {
      targetLanguage,
      tutorName: tutorName.trim(),
      sessionTitle: sessionTitle.trim(),
    };
    onSave(values);
    void rememberFormValues(values);
  };

  const openDialog = () => {
    setDiscardError(null);
    setDialogOpen(true);
  };
  const cancelDiscard = () => {
    if (discarding) return;
    setDiscardError(null);
    setDialogOpen(false);
  };
  const confirmDiscard = async () => {
    if (discarding) return;
    setDiscarding(true);
    setDiscardError(null);
    try {
      await onDiscard();
      setDialogOpen(false);
    } catch {
      setDiscardError(DISCARD_ERROR);
    } finally {
      setDiscarding(false);
    }
  };

  const emphasized = saveNotices.some((n) => n.tone === 'danger');
  return (
    <form className="metadata-form phase-enter" onSubmit={submit}>
      <div className="metadata-form-header">
        <h2 className="metadata-form-title">{statusTitle}</h2>
        <div className="session-duration">Session elapsed: {formatElapsed(sessionElapsedSeconds)}</div>
      </div>
      <div className="metadata-form-content">
        {uploadError && (
          <div className="upload-error-banner" role="alert">
            {uploadError}
          </div>
        )}
        {saveNotices.map((notice) => (
          <div
            key={notice.message}
            className={`completion-notice completion-notice--${notice.tone}`}
            role={notice.tone === 'danger' ? 'alert' : 'status'}
            aria-live={notice.tone === 'danger' ? undefined : 'polite'}
          >
            {notice.tone === 'info' ? (
              <InfoIcon size={14} weight="regular" aria-hidden="true" />
            ) : (
              <WarningIcon size={14} weight="regular" aria-hidden="true" />
            )}
            <span>{notice.message}</span>
          </div>
        ))}
        {/* What a running save sends is fixed: nothing of it can be edited meanwhile. */}
        <LanguagePicker value={targetLanguage} onChange={onLanguageChange} disabled={disabled} />
        <div className="form-group">
          <label className="form-label" htmlFor="tutor-name">
            Tutor name
          </label>
          <input
            id="tutor-name"
            className="form-field"
            type="text"
            placeholder="e.g. Yuki, Maria"
            disabled={disabled}
            value={tutorName}
            onChange={(e) => editTutorName(e.target.value)}
          />
        </div>
        <div className="form-group">
          <label className="form-label" htmlFor="session-title">
            Session title <span className="form-label-hint">optional</span>
          </label>
          <input
            id="session-title"
            className="form-field"
            type="text"
            placeholder="e.g. Verb conjugation review"
            disabled={disabled}
            maxLength={SESSION_TITLE_MAX_LENGTH}
            value={sessionTitle}
            onChange={(e) => editSessionTitle(e.target.value.slice(0, SESSION_TITLE_MAX_LENGTH))}
          />
        </div>
      </div>
      <div className="metadata-form-footer">
        {!languageSelected && (
          <p id="save-language-hint" className="hint" role="note">
            Select a session language to save.
          </p>
        )}
        <div className="form-actions">
          <button
            type="submit"
            className="btn-primary"
            disabled={saveBlocked}
            aria-describedby={languageSelected ? undefined : 'save-language-hint'}
            // The second click of a double click saves nothing: its first went to
            // whatever lay here before (a language of the list, closed by that click).
            onClick={(event) => {
              if (event.detail > 1) event.preventDefault();
            }}
          >
            {saveLabel}
          </button>
          <button
            type="button"
            className={emphasized ? 'btn-discard btn-discard--emphasized' : 'btn-discard'}
            disabled={disabled || discarding}
            onClick={openDialog}
          >
            Discard
          </button>
        </div>
      </div>
      <DiscardDialog
        open={dialogOpen}
        pending={discarding}
        error={discardError}
        onCancel={cancelDiscard}
        onConfirm={() => void confirmDiscard()}
      />
    </form>
  );
}
