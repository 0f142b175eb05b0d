import type { SessionLimitState } from '../native';

const PHASES: readonly SessionLimitState['phase'][] = ['armed', 'warned', 'limitReached'];

/** A session-limit state as the native side sends it, reduced to its three keys; null
 *  for anything that is not one. */
export function parseSessionLimitState(value: unknown): SessionLimitState | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const { sessionId, generation, phase } = v;
  if (typeof sessionId !== 'string' || sessionId.trim() === '') return null;
  if (typeof generation !== 'number' || !Number.isSafeInteger(generation) || generation <= 0) return null;
  if (typeof phase !== 'string' || !PHASES.includes(phase as SessionLimitState['phase'])) return null;
  return { sessionId, generation, phase: phase as SessionLimitState['phase'] };
}
