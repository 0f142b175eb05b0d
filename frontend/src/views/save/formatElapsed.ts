const pad2 = (n: number) => String(n).padStart(2, '0');

/** The save form's elapsed time: "m:ss" below one hour (minutes unpadded), "h:mm:ss"
 *  from one hour on. */
export function formatElapsed(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, seconds) : 0;
  const h = Math.floor(s / 3600);
  const totalMinutes = Math.floor(s / 60);
  const sec = Math.floor(s % 60);
  return h > 0 ? `${h}:${pad2(totalMinutes % 60)}:${pad2(sec)}` : `${totalMinutes}:${pad2(sec)}`;
}
