import type { ThemeMode } from '../settings';
import { ThemeMenu } from './ThemeMenu';
import { UserMenu } from './UserMenu';

export interface BottomBarProps {
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  userName?: string | null;
  onSignOut: () => void;
  hidden: boolean;
  recording?: boolean;
}

/** The foot of the setup and recording views, holding the theme and user menus. */
export function BottomBar({ themeMode, onThemeChange, userName, onSignOut, hidden, recording = false }: BottomBarProps) {
  const classes = ['bottom-bar'];
  if (recording) classes.push('bottom-bar-recording');
  if (hidden) classes.push('bottom-bar-hidden');
  return (
    <div className={classes.join(' ')} aria-hidden={hidden ? true : undefined} inert={hidden}>
      <ThemeMenu mode={themeMode} onThemeChange={onThemeChange} />
      <UserMenu userName={userName} onSignOut={onSignOut} />
    </div>
  );
}
