import { CaretDownIcon } from '@phosphor-icons/react/dist/csr/CaretDown';
import { useEffect, useRef } from 'react';
import { writeSetting } from '../../settings';
import { usePopup } from '../../ui';
import { fitListBelow } from '../shared';
import { findSessionLanguage, readLastLanguage, SESSION_LANGUAGES } from './languages';

export interface LanguagePickerProps {
  value: string;
  onChange: (code: string) => void;
  /** No choice while set (the form is being saved): the list stays shut. */
  disabled?: boolean;
}

/** The session-language drop-down. A press outside closes it; Escape does not. */
export function LanguagePicker({ value, onChange, disabled = false }: LanguagePickerProps) {
  const { open, ref, toggle, close } = usePopup<HTMLDivElement>({ closeOnEscape: false });
  // The mount-time preset reads the value and the callback as they were at mount.
  const mountValue = useRef(value);
  const mountOnChange = useRef(onChange);

  useEffect(() => {
    if (mountValue.current !== '') return;
    let mounted = true;
    void readLastLanguage().then((code) => {
      if (mounted && code !== '') mountOnChange.current(code);
    });
    return () => {
      mounted = false;
    };
  }, []);

  const selected = findSessionLanguage(value);
  const choose = (code: string) => {
    onChange(code);
    close();
    void writeSetting('lastLanguage', code);
  };

  return (
    <div className="lang-picker" ref={ref}>
      <button type="button" className="lang-picker-pill" aria-expanded={open && !disabled} disabled={disabled} onClick={toggle}>
        <span className="lang-picker-label">Session language</span>
        {selected ? (
          <span className="lang-picker-value">
            <span className="lang-picker-flag">{selected.flag}</span> {selected.name}
          </span>
        ) : (
          <span className="lang-picker-value" style={{ color: 'var(--vl-text-faint)' }}>
            Select
          </span>
        )}
        <span className={open ? 'lang-picker-caret open' : 'lang-picker-caret'}>
          <CaretDownIcon size={10} />
        </span>
      </button>
      {open && !disabled && (
        <div className="lang-picker-dropdown" role="listbox" ref={fitListBelow}>
          {SESSION_LANGUAGES.map((language) => {
            const isCurrent = language.code === value;
            return (
              <button
                key={language.code}
                type="button"
                className={isCurrent ? 'language-pill-option selected' : 'language-pill-option'}
                role="option"
                aria-selected={isCurrent}
                onClick={() => choose(language.code)}
              >
                <span className="language-pill-flag">{language.flag}</span>
                <span className="language-pill-name">{language.name}</span>
                {isCurrent && <span className="language-pill-check">✓</span>}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
