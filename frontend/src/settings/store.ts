// The front end's preferences in the key-value store file "session-defaults.json".
// Every access opens the store afresh; a failure is dropped silently: a read gives
// `undefined` (the reader's default applies), a write leaves the file unchanged.

import { Store } from '../native';

export const SETTINGS_FILE = 'session-defaults.json';

export type SettingKey =
  | 'themeMode'
  | 'lastLanguage'
  | 'lastTutorName'
  | 'permissionsPrimed'
  | 'primingAwaitingScreenGrant'
  | 'ribbonMode'
  | 'ribbonEdge'
  | 'ribbonY'
  | 'ribbonX';

export function openSettingsStore(): Promise<Store> {
  return Store.load(SETTINGS_FILE, { defaults: {}, autoSave: true });
}

/** The stored value of `key`, or undefined when it is absent or cannot be read. */
export async function readSetting(key: SettingKey): Promise<unknown> {
  try {
    const store = await openSettingsStore();
    return await store.get(key);
  } catch {
    return undefined;
  }
}

/** Stores `value` under `key`; true when the store accepted it. */
export async function writeSetting(key: SettingKey, value: unknown): Promise<boolean> {
  try {
    const store = await openSettingsStore();
    await store.set(key, value);
    return true;
  } catch {
    return false;
  }
}
