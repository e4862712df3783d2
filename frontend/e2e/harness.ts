import { readFileSync, readdirSync } from "node:fs";
import { resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { preview, type PreviewServer } from "vite";

const fakeHost = readFileSync(resolve(__dirname, "fake-host.js"), "utf8");
// Each screen's additions to the fake, loaded before it.
const fakeExtensions = readdirSync(__dirname)
  .filter((f) => /^fake-.+\.js$/.test(f) && f !== "fake-host.js")
  .sort()
  .map((f) => readFileSync(resolve(__dirname, f), "utf8"));
export const OUTPUT_DIR = resolve(__dirname, "../test-output");

let browser: Browser | undefined;
let server: PreviewServer | undefined;
let baseUrl: string | undefined;

export async function startBrowser(): Promise<Browser> {
  browser ??= await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--lang=zh-CN"],
  });
  return browser;
}

/** Serves the built assets the way `vite preview` does, on a port of the system's choosing. */
export async function startPreview(): Promise<string> {
  if (baseUrl) return baseUrl;
  server = await preview({
    root: resolve(__dirname, ".."),
    logLevel: "silent",
    build: { outDir: process.env.ZEPHLIN_DIST ?? resolve(__dirname, "../dist") },
    preview: { host: "127.0.0.1", port: 0, strictPort: false, open: false },
  });
  const addr = server.httpServer.address();
  if (!addr || typeof addr === "string") throw new Error("preview server has no port");
  baseUrl = `http://127.0.0.1:${addr.port}`;
  return baseUrl;
}

export async function stopAll() {
  await browser?.close();
  await new Promise<void>((r) => (server ? server.httpServer.close(() => r()) : r()));
  browser = undefined;
  server = undefined;
  baseUrl = undefined;
}

export interface Seed {
  nodes?: object[];
  settings?: Record<string, unknown>;
  connectionState?: string;
  failures?: Record<string, string>;
  replies?: Record<string, unknown>;
  traffic?: object;
  connectResult?: object;
  tests?: Record<string, object>;
  strategies?: object[];
  connections?: object[];
  proxyGroups?: Record<string, string>;
  statusMessage?: string;
  devices?: object;
  update?: object;
  tunActive?: boolean;
  rules?: object[];
  userRules?: object[];
  presets?: object[];
  ruleSets?: object[];
  [more: string]: unknown;
}

export interface FakePage {
  page: Page;
  context: BrowserContext;
  errors: string[];
}

/** A fresh page whose host is the in-memory fake, seeded before the front end loads. */
/** A screen's own additions to the fake host, read from e2e/<name>. */
export const fakeScript = (name: string) => readFileSync(resolve(__dirname, name), "utf8");

export async function openFake(
  seed: Seed = {},
  opts: { path?: string; theme?: string; width?: number; height?: number; scripts?: string[]; permissions?: string[] } = {},
): Promise<FakePage> {
  const b = await startBrowser();
  const url = await startPreview();
  const context = await b.newContext({
    viewport: { width: opts.width ?? 1280, height: opts.height ?? 820 },
    locale: "zh-CN",
    colorScheme: "dark",
    permissions: opts.permissions,
  });
  await context.addInitScript(
    ({ seed, theme }) => {
      (window as unknown as { __fakeSeed: unknown }).__fakeSeed = seed;
      if (theme) localStorage.setItem("zephlin-theme", theme);
    },
    { seed, theme: opts.theme },
  );
  for (const ext of fakeExtensions) await context.addInitScript(ext);
  await context.addInitScript(fakeHost);
  for (const script of opts.scripts ?? []) await context.addInitScript(script);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url + (opts.path ?? "/"));
  return { page, context, errors };
}

export const calls = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as any).__fake.calls.filter((x: { cmd: string }) => x.cmd === c), cmd) as Promise<
    { cmd: string; args: any }[]
  >;

/** Polls a condition in the test process until it holds (the page works asynchronously). */
export async function until<T>(read: () => Promise<T>, ok: (v: T) => boolean, what: string, timeoutMs = 8000): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: T = await read();
  while (!ok(last)) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last value: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
    last = await read();
  }
  return last;
}

/** Waits until the fonts are in and every entrance animation and transition has ended (endless ones aside). */
export async function settled(page: Page): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await until(
    () =>
      page.evaluate(
        () =>
          document.getAnimations().filter((a) => a.playState === "running" && Number.isFinite(Number(a.effect?.getComputedTiming().endTime ?? Infinity)))
            .length,
      ),
    (n) => n === 0,
    "animations to end",
  );
}

export const text = (page: Page, selector: string) => page.locator(selector).first().innerText();

/** The WCAG contrast ratio of an element's text over the backgrounds it is drawn on. */
export const contrastOf = (locator: import("playwright-core").Locator) =>
  locator.evaluate((el) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
    // Any CSS colour (oklch, color-mix…) as sRGB bytes and alpha, through the canvas.
    const rgba = (c: string) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = c;
      ctx.fillRect(0, 0, 1, 1);
      const d = ctx.getImageData(0, 0, 1, 1).data;
      return [d[0], d[1], d[2], d[3] / 255];
    };
    const over = (top: number[], under: number[]) => [0, 1, 2].map((i) => top[3] * top[i] + (1 - top[3]) * under[i]);
    const layers: number[][] = [];
    for (let e: Element | null = el; e; e = e.parentElement) layers.push(rgba(getComputedStyle(e).backgroundColor));
    let bg = [255, 255, 255];
    for (const l of layers.reverse()) bg = over(l, bg);
    const fg = over(rgba(getComputedStyle(el).color), bg);
    const lum = (c: number[]) => {
      const [r, g, b] = c.map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });
