export { DeviceOptions, selectedDeviceName } from './DeviceOptions';
export type { MicDevice } from './DeviceOptions';
export { centredScale } from './levelRef';
export { fitListAbove, fitListBelow, listRoom } from './listRoom';
export type { LevelRef } from './levelRef';
export { useReducedMotion } from './useReducedMotion';
