// The pill's elapsed-time text: "m:ss" below an hour, "h:mm:ss" from there on.

const twoDigits = (value: number) => String(value).padStart(2, '0');

export function formatPillElapsed(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const minutes = Math.floor(total / 60);
  if (minutes < 60) return `${minutes}:${twoDigits(total % 60)}`;
  return `${Math.floor(minutes / 60)}:${twoDigits(minutes % 60)}:${twoDigits(total % 60)}`;
}
