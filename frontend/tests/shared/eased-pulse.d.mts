/** The pulse's opacity at `p`, the share of the period gone (0 to 1). */
export function easedPulse(p: number): number;
