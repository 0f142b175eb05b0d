export { DeviceOptions, selectedDeviceName } from './DeviceOptions';
export type { MicDevice } from './DeviceOptions';
export { centredScale, DRAW_INTERVAL_MS, FRAME_MS, OPACITY_STEP, RADIUS_STEP_PX, runMeter } from './levelRef';
export { fitListAbove, fitListBelow, listRoom } from './listRoom';
export type { LevelRef, MeterFace } from './levelRef';
export { useReducedMotion } from './useReducedMotion';
