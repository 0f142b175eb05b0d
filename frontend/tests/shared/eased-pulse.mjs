// The pulse the page's pulsing elements follow, continuous: from full opacity to 0.4 and
// back over one period, each half eased in and out. Shared by the unit and browser tests.

/** cubic-bezier(0.42, 0, 0.58, 1) (CSS ease-in-out) at `x`, by bisection. */
function easeInOut(x) {
  const at = (t, a, b) => 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 40; i++) {
    const mid = (lo + hi) / 2;
    if (at(mid, 0.42, 0.58) < x) lo = mid;
    else hi = mid;
  }
  return at((lo + hi) / 2, 0, 1);
}

/** The pulse's opacity at `p`, the share of the period gone (0 to 1). */
export function easedPulse(p) {
  return p <= 0.5 ? 1 - 0.6 * easeInOut(p / 0.5) : 0.4 + 0.6 * easeInOut((p - 0.5) / 0.5);
}
