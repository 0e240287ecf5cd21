/** A position as m:ss, or h:mm:ss from one hour on. */
export function formatTime(ms: number): string {
  const total = Math.floor(ms / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor(total / 60) % 60;
  const seconds = String(total % 60).padStart(2, "0");
  if (hours > 0) return `${hours}:${String(minutes).padStart(2, "0")}:${seconds}`;
  return `${minutes}:${seconds}`;
}

/** A playback rate rounded to two decimals, without trailing zeros. */
export function formatRate(rate: number): string {
  return String(Math.round(rate * 100) / 100);
}
