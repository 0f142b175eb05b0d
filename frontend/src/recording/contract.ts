// The recording contract, the same limits the native side enforces.

export const MAX_RECORDING_SECONDS = 10_800;
export const MAX_ARTIFACT_BYTES = 134_217_728; // 128 × 1024 × 1024
export const MAX_PROBE_FRAMES = 600_000;
export const DURATION_TOLERANCE_SECS = 0.02;
export const MAX_EPOCH = Number.MAX_SAFE_INTEGER; // 2^53 − 1

// Durations are decimal seconds held in doubles: 1.02 − 1.00 is 0.020000000000000018,
// so an exact comparison would refuse a difference of exactly 0.02.
const DURATION_SLACK_SECS = 1e-9;

/** Whether a probed and a recorded duration agree within the contract's tolerance. */
export function durationsAgree(a: number, b: number): boolean {
  return Math.abs(a - b) <= DURATION_TOLERANCE_SECS + DURATION_SLACK_SECS;
}
