export { BottomBar } from './BottomBar';
export type { BottomBarProps } from './BottomBar';
export { getInitials } from './getInitials';
export { ThemeMenu } from './ThemeMenu';
export { Tooltip } from './Tooltip';
export { UserMenu } from './UserMenu';
export { usePopup } from './usePopup';
export type { PopupOptions } from './usePopup';
