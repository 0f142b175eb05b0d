import { SERVICE_ORIGIN } from '../config';
import { opener } from '../native';
import { getInitials } from './getInitials';
import { MenuCaret } from './ThemeMenu';
import { Tooltip } from './Tooltip';
import { usePopup } from './usePopup';

export interface UserMenuProps {
  userName?: string | null;
  onSignOut: () => void;
}

export function UserMenu({ userName, onSignOut }: UserMenuProps) {
  const { open, ref, toggle, close } = usePopup<HTMLDivElement>();
  return (
    <div className="user-menu" ref={ref}>
      <Tooltip text="Account" position="top" align="right" hidden={open}>
        <button type="button" className="user-menu-trigger" aria-label="User menu" aria-expanded={open} onClick={toggle}>
          <span className="user-menu-avatar">{getInitials(userName)}</span>
          <MenuCaret />
        </button>
      </Tooltip>
      {open && (
        <div className="user-menu-dropdown">
          {userName ? <div className="user-menu-name">{userName}</div> : null}
          <button
            type="button"
            className="user-menu-item"
            onClick={() => {
              opener.openUrl(`${SERVICE_ORIGIN}/support`).catch((error: unknown) => {
                console.warn('[support] open failed:', String(error));
              });
              close();
            }}
          >
            Help &amp; Support
          </button>
          <button
            type="button"
            className="user-menu-item"
            onClick={() => {
              onSignOut();
              close();
            }}
          >
            Sign out
          </button>
        </div>
      )}
    </div>
  );
}
