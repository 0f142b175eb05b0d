import { WarningIcon } from '@phosphor-icons/react/dist/csr/Warning';
import { Fragment, useEffect, useRef } from 'react';

export interface DiscardDialogProps {
  open: boolean;
  pending?: boolean;
  error?: string | null;
  onCancel: () => void;
  onConfirm: () => void;
}

/** A text whose line breaks show as line breaks. */
function Lines({ text }: { text: string }) {
  return (
    <>
      {text.split('\n').map((line, i) => (
        <Fragment key={i}>
          {i > 0 && <br />}
          {line}
        </Fragment>
      ))}
    </>
  );
}

/** Asks before a recording is thrown away. */
export function DiscardDialog({ open, pending = false, error, onCancel, onConfirm }: DiscardDialogProps) {
  const keep = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (open) keep.current?.focus();
  }, [open]);

  if (!open) return null;
  const confirmLabel = pending ? 'Discarding…' : error ? 'Try again' : 'Discard';
  return (
    <div className="discard-overlay" role="dialog" aria-modal="true" aria-label="Discard recording">
      <div className="discard-card">
        <h2 className="discard-title">Discard this recording?</h2>
        <p className="discard-body">This can't be undone.</p>
        {error && (
          <div className="completion-notice completion-notice--danger discard-error" role="alert">
            <WarningIcon size={14} weight="regular" aria-hidden="true" />
            <span>
              <Lines text={error} />
            </span>
          </div>
        )}
        <div className="discard-actions">
          <button type="button" className="btn-secondary" ref={keep} disabled={pending} onClick={onCancel}>
            Keep recording
          </button>
          <button type="button" className="btn-danger" disabled={pending} onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
