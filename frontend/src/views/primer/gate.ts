/** What the first-run primer's predicates are computed from. */
export interface PrimerGate {
  authenticated: boolean;
  isMacOS: boolean;
  /** null while the store has not been read yet. */
  primed: boolean | null;
  /** The user asked for the system-audio permission in this run. */
  armScreen: boolean;
}

/** Show the primer instead of the main screen. */
export function shouldShowPrimer(gate: PrimerGate): boolean {
  return gate.authenticated && gate.isMacOS && gate.primed === false;
}

/** Show the loading screen while the primer flag is being read. */
export function isPrimerLoading(gate: PrimerGate): boolean {
  return gate.authenticated && gate.isMacOS && gate.primed === null;
}

/** Device listing and the setup monitor wait while priming is pending. */
export function isPrimingPending(gate: Pick<PrimerGate, 'isMacOS' | 'primed'>): boolean {
  return gate.isMacOS && gate.primed !== true;
}

/** The system-audio permission check runs only while armed. */
export function isSystemAudioArmed(gate: PrimerGate): boolean {
  return gate.authenticated && (!isPrimingPending(gate) || gate.armScreen);
}
