import type { CSSProperties } from 'react';
import { shouldShowUpdatePill, type UpdateState } from './machine';

const TEXTS: Record<string, string> = {
  'update.failed.stem': "Update couldn't be applied automatically.",
  'update.failed.action': 'Try again',
  'update.ready.stem': 'Update downloaded. Restart to apply.',
  'update.ready.action': 'Restart now',
};

/** The text lookup; only the English texts exist. */
const t = (key: string): string => TEXTS[key] ?? key;

const pillStyle: CSSProperties = {
  position: 'absolute',
  left: 0,
  right: 0,
  bottom: 0,
  zIndex: 50,
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'space-between',
  gap: 12,
  padding: '10px 16px',
  background: 'var(--color-surface-2, #f5f3ef)',
  borderTop: '1px solid var(--color-border, #e5e1d8)',
  color: 'var(--color-text-muted, #4a4540)',
  fontSize: 13,
  fontFamily: 'var(--font-ui, system-ui, sans-serif)',
};

const stemStyle: CSSProperties = {
  flex: 1,
  minWidth: 0,
  whiteSpace: 'nowrap',
  overflow: 'hidden',
  textOverflow: 'ellipsis',
};

const actionStyle: CSSProperties = {
  flexShrink: 0,
  padding: '6px 12px',
  background: 'transparent',
  border: '1px solid var(--color-accent, #8F6749)',
  borderRadius: 6,
  color: 'var(--color-accent, #8F6749)',
  fontSize: 13,
  fontWeight: 500,
  cursor: 'pointer',
};

export interface UpdatePillProps {
  state: UpdateState;
  isRecording: boolean;
  /** Sit just above the bottom bar, so its menus stay in reach, instead of across the
   *  window's bottom edge. */
  aboveBottomBar?: boolean;
  onRestartNow: () => void;
  onTryAgain: () => void;
}

const aboveBarStyle: CSSProperties = { ...pillStyle, bottom: 'var(--vl-bottom-bar-height)' };

export function UpdatePill({ state, isRecording, aboveBottomBar = false, onRestartNow, onTryAgain }: UpdatePillProps) {
  if (!shouldShowUpdatePill(state, isRecording)) return null;
  const failed = state === 'install_failed';
  const prefix = failed ? 'update.failed' : 'update.ready';
  return (
    <div className="update-pill" role="status" aria-live="polite" style={aboveBottomBar ? aboveBarStyle : pillStyle}>
      <span className="update-pill-stem" style={stemStyle}>
        {t(`${prefix}.stem`)}
      </span>
      <button type="button" className="update-pill-action" style={actionStyle} onClick={failed ? onTryAgain : onRestartNow}>
        {t(`${prefix}.action`)}
      </button>
    </div>
  );
}
