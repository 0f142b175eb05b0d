export { DeviceOptions, selectedDeviceName } from './DeviceOptions';
export type { MicDevice } from './DeviceOptions';
export { centredScale, DRAW_INTERVAL_MS, FRAME_MS, OPACITY_STEP, PULSE_PERIOD_MS, PULSE_STEP_MS, pulseOpacity, RADIUS_STEP_PX, runMeter, runPulse } from './levelRef';
export { fitListAbove, fitListBelow, listRoom } from './listRoom';
export type { LevelRef, MeterFace } from './levelRef';
export { useReducedMotion } from './useReducedMotion';
