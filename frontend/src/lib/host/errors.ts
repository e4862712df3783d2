/** The message of any error shape that reaches a screen, else the fallback. */
export function errorText(error: unknown, fallback = "操作失败"): string {
  if (error instanceof Error) return error.message || fallback;
  if (typeof error === "string") return error.trim() ? error : fallback;
  if (error && typeof error === "object") {
    const m = (error as { message?: unknown }).message;
    if (typeof m === "string" && m.trim()) return m;
  }
  return fallback;
}
