// Thin wrappers over the shell's plugin commands, each one call of its
// "plugin:{plugin}|{command}" name.

import { invoke } from './bridge';

const WINDOW_LABEL = 'main';

export interface LogicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface Monitor {
  name: string | null;
  size: { width: number; height: number };
  position: PhysicalPosition;
  /** The usable part of the monitor (without panels and docks), physical pixels. */
  workArea: { position: PhysicalPosition; size: { width: number; height: number } };
  scaleFactor: number;
}

/** The window `main`. */
export const appWindow = {
  setSize: (size: LogicalSize) =>
    invoke<null>('plugin:window|set_size', { label: WINDOW_LABEL, value: { Logical: size } }),
  setPosition: (x: number, y: number) =>
    invoke<null>('plugin:window|set_position', { label: WINDOW_LABEL, value: { Logical: { x, y } } }),
  outerPosition: () => invoke<PhysicalPosition>('plugin:window|outer_position', { label: WINDOW_LABEL }),
  scaleFactor: () => invoke<number>('plugin:window|scale_factor', { label: WINDOW_LABEL }),
  currentMonitor: () => invoke<Monitor | null>('plugin:window|current_monitor', { label: WINDOW_LABEL }),
  availableMonitors: () => invoke<Monitor[]>('plugin:window|available_monitors', { label: WINDOW_LABEL }),
  setFocus: () => invoke<null>('plugin:window|set_focus', { label: WINDOW_LABEL }),
  unminimize: () => invoke<null>('plugin:window|unminimize', { label: WINDOW_LABEL }),
  setAlwaysOnTop: (value: boolean) =>
    invoke<null>('plugin:window|set_always_on_top', { label: WINDOW_LABEL, value }),
  setDecorations: (value: boolean) =>
    invoke<null>('plugin:window|set_decorations', { label: WINDOW_LABEL, value }),
  setShadow: (value: boolean) => invoke<null>('plugin:window|set_shadow', { label: WINDOW_LABEL, value }),
  setVisibleOnAllWorkspaces: (value: boolean) =>
    invoke<null>('plugin:window|set_visible_on_all_workspaces', { label: WINDOW_LABEL, value }),
};

export interface StoreOptions {
  defaults: Record<string, unknown>;
  autoSave: boolean;
}

/** One opened key-value store file, by its resource id. */
export class Store {
  constructor(readonly rid: number) {}

  static async load(path: string, options: StoreOptions): Promise<Store> {
    const rid = await invoke<number>('plugin:store|load', { path, options });
    return new Store(rid);
  }

  /** The value of a key, or undefined when the key does not exist. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key });
    return exists ? value : undefined;
  }

  set(key: string, value: unknown): Promise<null> {
    return invoke<null>('plugin:store|set', { rid: this.rid, key, value });
  }
}

export const updater = {
  check: (options: Record<string, unknown> = {}) => invoke<unknown>('plugin:updater|check', options),
  download: (args: Record<string, unknown>) => invoke<unknown>('plugin:updater|download', args),
  install: (args: Record<string, unknown>) => invoke<unknown>('plugin:updater|install', args),
};

export const processPlugin = {
  /** Ends this process and starts a new one; on success it never answers. */
  restart: () => invoke<null>('plugin:process|restart'),
};

export const opener = {
  openUrl: (url: string) => invoke<null>('plugin:opener|open_url', { url }),
};
