/** A mutable reference to the latest level, from 0 to 1. Level messages write it;
 *  meters read it on animation frames only. */
export interface LevelRef {
  current: number;
}

/** The centring translation followed by a scale. */
export function centredScale(scale: number): string {
  return `translate(-50%, -50%) scale(${scale})`;
}
