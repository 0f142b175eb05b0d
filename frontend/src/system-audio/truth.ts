// What the front end has observed of the current system-audio capture.

import type { Disposition, LossReason } from '../native';
import type { Platform } from '../platform';
import { type TerminalOutcome, unwrapTerminalRecord } from './validation';

export interface SystemTruth {
  captureRequestId: string;
  generation: number;
  epoch: number | null;
  platform: Platform;
  admission: 'waiting' | 'recording' | 'legacyLive' | null;
  firstPacket: { silent: boolean } | null;
  loss: { reason: LossReason } | null;
  terminal: { terminalId: string; disposition: Disposition; lossReason: LossReason | null } | null;
}

export function newSystemTruth(
  attempt: { captureRequestId: string; generation: number },
  platform: Platform,
): SystemTruth {
  return {
    captureRequestId: attempt.captureRequestId,
    generation: attempt.generation,
    epoch: null,
    platform,
    admission: null,
    firstPacket: null,
    loss: null,
    terminal: null,
  };
}

export function isTruthOf(
  truth: SystemTruth | null,
  attempt: { captureRequestId: string; generation: number },
): truth is SystemTruth {
  return truth !== null && truth.captureRequestId === attempt.captureRequestId && truth.generation === attempt.generation;
}

/** The truth after an outcome settled: unchanged when it already shows that record. */
export function withTerminal(
  truth: SystemTruth | null,
  outcome: TerminalOutcome,
  generation: number,
  epoch: number | null,
): SystemTruth {
  const record = unwrapTerminalRecord(outcome);
  if (truth && truth.captureRequestId === record.captureRequestId && truth.terminal?.terminalId === record.terminalId) {
    return truth;
  }
  const keep = truth !== null && truth.captureRequestId === record.captureRequestId && truth.generation === generation;
  return {
    captureRequestId: record.captureRequestId,
    generation,
    epoch: epoch !== null ? epoch : record.epoch,
    platform: record.platform,
    admission: keep ? truth.admission : null,
    firstPacket: keep ? truth.firstPacket : null,
    loss: keep ? truth.loss : null,
    terminal: { terminalId: record.terminalId, disposition: record.disposition, lossReason: record.lossReason },
  };
}
