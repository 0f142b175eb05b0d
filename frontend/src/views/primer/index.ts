export { isPrimerLoading, isPrimingPending, isSystemAudioArmed, shouldShowPrimer } from './gate';
export type { PrimerGate } from './gate';
export { AudioBarsIcon, CheckMarkIcon, MicOutlineIcon } from './icons';
export { GRANTED_PAUSE_MS, PermissionPrimer } from './PermissionPrimer';
export type { PermissionPrimerProps, PrimerStepName } from './PermissionPrimer';
export { PrimerConfirm } from './PrimerConfirm';
export { PrimerIntro } from './PrimerIntro';
export { PrimerStep, SCREEN_LEARN_MORE_URL } from './PrimerStep';
export type { PrimerStepKind, PrimerStepProps, PrimerStepState } from './PrimerStep';
