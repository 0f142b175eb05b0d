export { openSettingsStore, readSetting, SETTINGS_FILE, writeSetting } from './store';
export type { SettingKey } from './store';
export { applyThemeClass, isThemeMode, useThemeMode } from './theme';
export type { ThemeMode, ThemeModeState } from './theme';
