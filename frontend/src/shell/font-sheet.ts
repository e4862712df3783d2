/** The downloaded CJK font's stylesheet, as one link element in the document head. */
export const FONT_SHEET_ID = "zephlin-cjk-font";

export function loadFontSheet(dir: unknown) {
  const old = document.getElementById(FONT_SHEET_ID);
  if (typeof dir !== "string" || !dir) {
    old?.remove();
    return;
  }
  const href = "asset://" + dir.replace(/\\/g, "/") + "/noto-sans-sc.css";
  // Every screen mounts the layout: the same sheet is not loaded again.
  if (old?.getAttribute("href") === href) return;
  old?.remove();
  const link = document.createElement("link");
  link.id = FONT_SHEET_ID;
  link.rel = "stylesheet";
  link.href = href;
  document.head.appendChild(link);
}

export const removeFontSheet = () => document.getElementById(FONT_SHEET_ID)?.remove();
