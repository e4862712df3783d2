import { useCallback, useEffect, useState } from "react";

export type ThemeMode = "dark" | "light" | "system";
export const THEME_KEY = "zephlin-theme";
export const THEME_EVENT = "zephlin-theme-change";
const MODES: readonly ThemeMode[] = ["dark", "light", "system"];

const hasWindow = () => typeof window !== "undefined" && typeof document !== "undefined";

function systemDark(): boolean {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

export function readThemeMode(): ThemeMode {
  if (!hasWindow()) return "system";
  try {
    const v = window.localStorage.getItem(THEME_KEY);
    return MODES.includes(v as ThemeMode) ? (v as ThemeMode) : "system";
  } catch {
    return "system";
  }
}

export function applyThemeMode(mode: ThemeMode) {
  if (!hasWindow()) return;
  const dark = mode === "dark" || (mode === "system" && systemDark());
  const root = document.documentElement;
  root.classList.toggle("dark", dark);
  root.dataset.theme = mode;
  root.dataset.colorScheme = dark ? "dark" : "light";
}

export function setThemeMode(mode: ThemeMode) {
  if (!hasWindow()) return;
  try {
    window.localStorage.setItem(THEME_KEY, mode);
  } catch {
    // Without storage the choice lasts for this page only.
  }
  applyThemeMode(mode);
  window.dispatchEvent(new CustomEvent(THEME_EVENT, { detail: mode }));
}

export const nextThemeMode = (m: ThemeMode): ThemeMode => (m === "dark" ? "light" : m === "light" ? "system" : "dark");

export function useTheme() {
  const [mode, setModeState] = useState<ThemeMode>("system");
  useEffect(() => {
    const stored = readThemeMode();
    setModeState(stored);
    applyThemeMode(stored);
    const onChange = (e: Event) => setModeState((e as CustomEvent<ThemeMode>).detail);
    window.addEventListener(THEME_EVENT, onChange);
    let mq: MediaQueryList | undefined;
    const onSystem = () => {
      if (readThemeMode() === "system") applyThemeMode("system");
    };
    try {
      mq = window.matchMedia("(prefers-color-scheme: dark)");
      mq.addEventListener("change", onSystem);
    } catch {
      mq = undefined;
    }
    return () => {
      window.removeEventListener(THEME_EVENT, onChange);
      mq?.removeEventListener("change", onSystem);
    };
  }, []);
  const toggle = useCallback(() => setThemeMode(nextThemeMode(mode)), [mode]);
  return { mode, setMode: setThemeMode, toggle };
}
