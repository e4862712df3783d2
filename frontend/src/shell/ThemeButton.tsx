import { useTheme, type ThemeMode } from "../theme/theme";

const LOOK: Record<ThemeMode, { glyph: string; label: string; tone: string }> = {
  dark: { glyph: "◐", label: "暗色", tone: "text-accent" },
  light: { glyph: "☀", label: "亮色", tone: "text-warn-text" },
  system: { glyph: "◌", label: "跟随系统", tone: "text-muted-foreground" },
};

export function ThemeButton() {
  const { mode, toggle } = useTheme();
  const l = LOOK[mode];
  return (
    <button
      type="button"
      onClick={toggle}
      aria-label={`主题：${l.label}，点击切换`}
      title="点击循环切换：暗色 → 亮色 → 跟随系统"
      className="group flex h-8 items-center gap-1.5 rounded-lg px-2 text-xs text-muted-foreground hover:bg-raised"
    >
      <span className={`inline-block transition-transform group-hover:rotate-90 ${l.tone}`}>{l.glyph}</span>
      <span>{l.label}</span>
    </button>
  );
}
