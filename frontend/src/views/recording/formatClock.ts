const pad2 = (n: number) => String(n).padStart(2, '0');

/** The session circle's clock: "mm:ss" below one hour, "h:mm:ss" from one hour on.
 *  Minutes and seconds are always two digits; hours are not padded. */
export function formatClock(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(sec)}` : `${pad2(m)}:${pad2(sec)}`;
}
