// The only door to the native side.
export { Channel, invoke, listen } from './bridge';
export type { EventHandler, NativeEvent, UnlistenFn } from './bridge';
export { appWindow, opener, processPlugin, Store, updater } from './plugins';
export type { LogicalSize, Monitor, PhysicalPosition, StoreOptions } from './plugins';
export type * from './types';
