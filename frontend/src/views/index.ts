// The front end's view components: setup, recording, warnings, the save form and the
// first-run primer. They take data and callbacks as props.
export * from './setup';
export * from './recording';
export * from './warnings';
export * from './save';
export * from './primer';
export type { LevelRef, MicDevice } from './shared';
