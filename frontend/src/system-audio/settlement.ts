// The native side's terminal records of an attempt: acknowledged once accepted, retired
// once the page no longer needs them. Retiring closes the attempt's truth channel, as
// nothing more can arrive for it.

import { invoke } from '../native';
import type { TerminalRecord } from '../native';
import { type CaptureAttempt, releaseAttempt } from './attempt';

function terminalArgs(attempt: CaptureAttempt, record: TerminalRecord) {
  return {
    captureRequestId: record.captureRequestId,
    epoch: record.epoch,
    terminalId: record.terminalId,
    sessionId: attempt.sessionId,
  };
}

export async function acknowledgeTerminal(attempt: CaptureAttempt, record: TerminalRecord): Promise<void> {
  attempt.nativeTerminalId = record.terminalId;
  attempt.nativeTerminal = record;
  await invoke('ack_terminal', terminalArgs(attempt, record));
  attempt.terminalAcknowledged = true;
}

export async function retireNativeTerminal(attempt: CaptureAttempt): Promise<void> {
  const record = attempt.nativeTerminal;
  if (!record || attempt.terminalRetired) return;
  // The native side retires only an acknowledged record: repeat a failed acknowledgement.
  if (!attempt.terminalAcknowledged) {
    await invoke('ack_terminal', terminalArgs(attempt, record));
    attempt.terminalAcknowledged = true;
  }
  await invoke('retire_terminal', terminalArgs(attempt, record));
  attempt.terminalRetired = true;
  releaseAttempt(attempt);
}

export async function retireInvalidDelivery(attempt: CaptureAttempt): Promise<void> {
  if (attempt.invalidTerminalRetired) return;
  attempt.invalidTerminalRetired = true;
  await invoke('retire_invalid_terminal_delivery', {
    captureRequestId: attempt.captureRequestId,
    sessionId: attempt.sessionId,
  });
  releaseAttempt(attempt);
}
