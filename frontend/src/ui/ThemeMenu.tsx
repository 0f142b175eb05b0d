import { CaretDownIcon } from '@phosphor-icons/react/dist/csr/CaretDown';
import { SunIcon } from '@phosphor-icons/react/dist/csr/Sun';
import type { ThemeMode } from '../settings';
import { Tooltip } from './Tooltip';
import { usePopup } from './usePopup';

const OPTIONS: { label: string; mode: ThemeMode }[] = [
  { label: 'System', mode: 'system' },
  { label: 'Light', mode: 'light' },
  { label: 'Dark', mode: 'dark' },
];

export function MenuCaret() {
  return (
    <span className="bottom-bar-caret" aria-hidden="true">
      <CaretDownIcon size={10} />
    </span>
  );
}

export interface ThemeMenuProps {
  mode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
}

export function ThemeMenu({ mode, onThemeChange }: ThemeMenuProps) {
  const { open, ref, toggle, close } = usePopup<HTMLDivElement>();
  return (
    <div className="theme-menu" ref={ref}>
      <Tooltip text="Change theme" position="top" align="left" hidden={open}>
        <button
          type="button"
          className="theme-menu-trigger"
          aria-label="Theme settings"
          aria-expanded={open}
          onClick={toggle}
        >
          <SunIcon size={18} />
          <MenuCaret />
        </button>
      </Tooltip>
      {open && (
        <div className="theme-menu-dropdown" role="listbox">
          {OPTIONS.map((option) => {
            const selected = option.mode === mode;
            return (
              <button
                key={option.mode}
                type="button"
                className="theme-menu-option"
                role="option"
                aria-selected={selected ? true : undefined}
                onClick={() => {
                  onThemeChange(option.mode);
                  close();
                }}
              >
                {option.label}
                {selected && <span className="theme-menu-check">✓</span>}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
