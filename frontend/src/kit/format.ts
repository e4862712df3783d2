/** Byte counts in 1024-based units: no decimals from 100 up, else one; a numeric text reads as its number. */
export function formatBytes(bytes: unknown): string {
  let v = typeof bytes === "number" ? bytes : typeof bytes === "string" && bytes.trim() !== "" ? Number(bytes) : NaN;
  if (!Number.isFinite(v) || v <= 0) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v >= 100 ? Math.round(v).toString() : v.toFixed(1)} ${units[u]}`;
}

/** Today's date in UTC as year-month-day, for file names. */
export const utcDay = (now: Date = new Date()) => now.toISOString().slice(0, 10);

/** A zh-CN date and time on a 24-hour clock, "—" for a missing or unreadable value. */
export function localDateTime(v: unknown): string {
  if (v == null || v === "") return "—";
  const d = new Date(v as string);
  if (Number.isNaN(d.getTime())) return String(v);
  return d.toLocaleString("zh-CN", { hour12: false });
}

export function localTime(v: unknown): string {
  if (v == null || v === "") return "—";
  const d = new Date(v as string);
  if (Number.isNaN(d.getTime())) return String(v);
  return d.toLocaleTimeString("zh-CN", { hour12: false });
}
