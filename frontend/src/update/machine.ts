// The update state machine: its states, events and the one transition table.

export const UPDATE_STATES = [
  'idle',
  'checking',
  'no_update',
  'check_failed',
  'downloading',
  'download_failed',
  'signature_invalid',
  'ready_to_install',
  'installing',
  'install_failed',
  'relaunching',
] as const;
export type UpdateState = (typeof UPDATE_STATES)[number];

export const UPDATE_EVENTS = [
  'check_started',
  'no_update_found',
  'check_failed',
  'download_started',
  'download_completed',
  'download_failed',
  'signature_invalid_detected',
  'install_requested',
  'install_completed',
  'install_failed',
  'reset',
] as const;
export type UpdateEvent = (typeof UPDATE_EVENTS)[number];

/** Every allowed pair; any pair not listed is invalid. `signature_invalid` and
 *  `relaunching` have no way out. */
export const TRANSITIONS: Readonly<Record<UpdateState, Partial<Record<UpdateEvent, UpdateState>>>> = {
  idle: { check_started: 'checking' },
  checking: { no_update_found: 'no_update', check_failed: 'check_failed', download_started: 'downloading' },
  no_update: { reset: 'idle' },
  check_failed: { reset: 'idle' },
  downloading: {
    download_completed: 'ready_to_install',
    download_failed: 'download_failed',
    signature_invalid_detected: 'signature_invalid',
  },
  download_failed: { reset: 'idle' },
  signature_invalid: {},
  ready_to_install: { install_requested: 'installing' },
  installing: { install_completed: 'relaunching', install_failed: 'install_failed', install_requested: 'installing' },
  install_failed: { reset: 'idle' },
  relaunching: {},
};

export class InvalidTransitionError extends Error {
  readonly from: UpdateState;
  readonly event: UpdateEvent;

  constructor(from: UpdateState, event: UpdateEvent) {
    super(`Invalid update-state transition: ${from} -> ${event}`);
    this.name = 'InvalidTransitionError';
    this.from = from;
    this.event = event;
  }
}

/** The next state for `event` in `state`; throws InvalidTransitionError for a pair
 *  the table does not list. */
export function nextUpdateState(state: UpdateState, event: UpdateEvent): UpdateState {
  const next = Object.prototype.hasOwnProperty.call(TRANSITIONS[state], event) ? TRANSITIONS[state][event] : undefined;
  if (next === undefined) throw new InvalidTransitionError(state, event);
  return next;
}

/** The pill shows a ready or a failed install, never while recording. */
export function shouldShowUpdatePill(state: UpdateState, isRecording: boolean): boolean {
  return !isRecording && (state === 'ready_to_install' || state === 'install_failed');
}

/** A download failure whose text names the signature is final for the process. */
export function isSignatureFailure(text: string): boolean {
  return /signature|verify|invalid sig/i.test(text);
}

/** The error's message, or the error itself as text. */
export function errorText(error: unknown): string {
  if (error !== null && typeof error === 'object' && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}
