import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { THEME_KEY, applyThemeMode, readThemeMode, setThemeMode, useTheme } from "./theme";

const firstPaint = readFileSync(resolve(__dirname, "../../public/theme-init.js"), "utf8");

let listeners: ((e: { matches: boolean }) => void)[] = [];
function systemPrefersDark(dark: boolean) {
  listeners = [];
  window.matchMedia = vi.fn().mockImplementation(() => ({
    matches: dark,
    addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.push(l),
    removeEventListener: () => undefined,
  })) as unknown as typeof window.matchMedia;
}
const root = () => document.documentElement;

afterEach(() => {
  localStorage.clear();
  root().className = "dark";
  delete root().dataset.theme;
  delete root().dataset.colorScheme;
});

describe("first paint", () => {
  it.each([
    [null, true, true],
    [null, false, false],
    ["light", true, false],
    ["dark", false, true],
    ["nonsense", true, true],
  ])("stored %s with the system dark=%s paints dark=%s", (stored, system, dark) => {
    if (stored) localStorage.setItem(THEME_KEY, stored);
    systemPrefersDark(system);
    new Function(firstPaint)();
    expect(root().classList.contains("dark")).toBe(dark);
  });

  it("stays dark when storage cannot be read", () => {
    systemPrefersDark(false);
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    new Function(firstPaint)();
    expect(root().classList.contains("dark")).toBe(true);
    expect(readThemeMode()).toBe("system");
    get.mockRestore();
  });
});

describe("theme mode", () => {
  it("applies the class and both attributes", () => {
    systemPrefersDark(true);
    applyThemeMode("light");
    expect([root().classList.contains("dark"), root().dataset.theme, root().dataset.colorScheme]).toEqual([false, "light", "light"]);
    applyThemeMode("system");
    expect([root().classList.contains("dark"), root().dataset.theme, root().dataset.colorScheme]).toEqual([true, "system", "dark"]);
  });

  it("toggles dark → light → system → dark, every user of the hook following", () => {
    systemPrefersDark(false);
    setThemeMode("dark");
    const a = renderHook(() => useTheme());
    const b = renderHook(() => useTheme());
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      act(() => a.result.current.toggle());
      seen.push(b.result.current.mode);
    }
    expect(seen).toEqual(["light", "system", "dark"]);
    expect(localStorage.getItem(THEME_KEY)).toBe("dark");
  });

  it.each([
    ["system", true],
    ["light", false],
  ])("with %s stored, a system switch to dark paints dark=%s", (stored, dark) => {
    systemPrefersDark(false);
    setThemeMode(stored as "system" | "light");
    renderHook(() => useTheme());
    expect(root().classList.contains("dark")).toBe(false);
    const registered = listeners;
    systemPrefersDark(true);
    registered.forEach((l) => l({ matches: true }));
    expect(root().classList.contains("dark")).toBe(dark);
  });
});
