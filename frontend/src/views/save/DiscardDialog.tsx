import { WarningIcon } from '@phosphor-icons/react/dist/csr/Warning';
import { Fragment, useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';

export interface DiscardDialogProps {
  open: boolean;
  pending?: boolean;
  error?: string | null;
  onCancel: () => void;
  onConfirm: () => void;
  /** Where the dialog is drawn: the page's body unless told otherwise. While it is
   *  open, the container's other children are inert. */
  container?: HTMLElement;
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

const enabledButtons = (host: HTMLElement) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].filter((button) => !button.disabled);

/**
 * Asks before a recording is thrown away. The dialog is modal: it is drawn straight
 * into the page's body (a transformed ancestor would otherwise clip its backdrop), the
 * rest of the page is inert while it is open, Tab cycles through its own buttons, and
 * Escape keeps the recording unless a discard is running.
 */
export function DiscardDialog({ open, pending = false, error, onCancel, onConfirm, container }: DiscardDialogProps) {
  const keep = useRef<HTMLButtonElement>(null);
  const overlay = useRef<HTMLDivElement>(null);
  const cancelRef = useRef(onCancel);
  const pendingRef = useRef(pending);
  useEffect(() => {
    cancelRef.current = onCancel;
    pendingRef.current = pending;
  });

  // "Keep recording" takes the focus when the dialog opens, and again when a discard
  // ends while the focus was lost with the disabled buttons.
  useEffect(() => {
    if (!open || pending) return;
    const host = overlay.current;
    if (host && !host.contains(document.activeElement)) keep.current?.focus();
  }, [open, pending]);

  useEffect(() => {
    const host = overlay.current;
    if (!open || !host) return undefined;
    const others = [...(host.parentElement?.children ?? [])].filter((el) => el !== host && !el.hasAttribute('inert'));
    for (const el of others) el.setAttribute('inert', '');
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        if (!pendingRef.current) cancelRef.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const buttons = enabledButtons(host);
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      event.preventDefault();
      if (buttons.length === 0) return;
      const next = event.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : at === buttons.length - 1 ? 0 : at + 1;
      buttons[next].focus();
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      for (const el of others) el.removeAttribute('inert');
    };
  }, [open]);

  if (!open) return null;
  const confirmLabel = pending ? 'Discarding…' : error ? 'Try again' : 'Discard';
  return createPortal(
    <div ref={overlay} className="discard-overlay" role="dialog" aria-modal="true" aria-label="Discard recording">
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
    </div>,
    container ?? document.body,
  );
}
