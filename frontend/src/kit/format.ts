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

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** A day the host names in English ("Sat Dec 19 2026") or as "2026-12-19", written "2026年12月19日". */
export function chineseDate(v: unknown): string {
  const text = String(v ?? "").trim();
  if (!text) return "—";
  const en = /^(?:[A-Za-z]{3} )?([A-Za-z]{3}) (\d{1,2}) (\d{4})$/.exec(text);
  if (en) {
    const m = MONTHS.indexOf(en[1]);
    if (m >= 0) return `${en[3]}年${m + 1}月${Number(en[2])}日`;
  }
  const iso = /^(\d{4})-(\d{2})-(\d{2})/.exec(text);
  if (iso) return `${iso[1]}年${Number(iso[2])}月${Number(iso[3])}日`;
  return text;
}
