import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { OUTPUT_DIR } from "./harness";
import { downloadThrough, startSlowPage, startSocks } from "./loopback";
import { freePort, programBuildDir, startProgram, type Program } from "./program";

const dir = programBuildDir();

// The whole path: the page served by the program, its commands over the test bridge, the stand-in kernel.
describe.skipIf(!dir)("end to end through the program's test bridge", () => {
  let program: Program;
  let browser: Browser;
  let page: Page;
  let mixedPort: number;
  const closers: (() => void)[] = [];

  beforeAll(async () => {
    const socks = await startSocks();
    closers.push(socks.close);
    const [mixed, clashPort, lanSharePort] = await Promise.all([freePort(), freePort(), freePort()]);
    mixedPort = mixed;
    program = await startProgram(dir!, (invoke) => {
      invoke("update_settings", { patch: { mixedPort, clashPort, lanSharePort, systemProxy: false, firstRunSeen: true, closeAction: "tray" } });
      invoke("import_nodes", { nodes: [{ id: "e2e-socks", name: "本地 SOCKS", type: "socks", server: "127.0.0.1", port: socks.port }] });
    });
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
    page = await (await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: "zh-CN" })).newPage();
    await page.goto(program.url);
  }, 90_000);

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    closers.forEach((c) => c());
  });

  const status = () => page.getByTestId("connect-status").innerText();
  const waitStatus = (want: string) =>
    page.waitForFunction((w) => document.querySelector('[data-testid="connect-status"]')?.textContent === w, want, { timeout: 30_000 });

  it("connects through the stand-in kernel and disconnects again", async () => {
    await page.getByText("本地 SOCKS").first().waitFor({ timeout: 15_000 });
    expect(await status()).toBe("未连接");
    await page.getByRole("button", { name: "连接开关" }).click();
    await waitStatus("已连接");
    await page.waitForFunction(() => !document.querySelector('[aria-label="连接开关"]')?.hasAttribute("disabled"));
    expect(await page.getByTestId("error-banner").count()).toBe(0);
    await page.waitForFunction(() => document.querySelector('[data-testid="title-status"]')?.textContent?.includes("已连接"));
    expect(await program.call("get_state")).toMatchObject({ connected: true, kernel_running: true });

    let hasTraffic = true;
    try {
      await program.call("get_traffic");
    } catch {
      hasTraffic = false; // a program without the traffic views: the card keeps its empty state
    }
    if (hasTraffic) {
      const pageServer = await startSlowPage();
      closers.push(pageServer.close);
      const stop = downloadThrough(mixedPort, `http://127.0.0.1:${pageServer.port}/slow`);
      closers.push(stop);
      await page.waitForFunction(
        () => /累计 下载 [1-9]/.test(document.querySelector('[data-testid="traffic-totals"]')?.textContent ?? ""),
        undefined,
        { timeout: 30_000 },
      );
      mkdirSync(OUTPUT_DIR, { recursive: true });
      await page.screenshot({ path: join(OUTPUT_DIR, "dashboard-e2e.png") });
      stop();
    } else {
      expect(await page.getByTestId("download-speed").innerText()).toBe("0 Mbps ↓");
    }

    await page.getByRole("button", { name: "连接开关" }).click();
    await waitStatus("未连接");
    expect(await program.call("get_state")).toMatchObject({ connected: false });
    expect(await page.getByTestId("error-banner").count()).toBe(0);
  }, 90_000);
});
