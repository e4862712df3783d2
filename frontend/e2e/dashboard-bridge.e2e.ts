// The dashboard of the real program through its test bridge: connected, after its kernel died, and on
// reloads it keeps drawing, in Chinese, with the window's title bar.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { OUTPUT_DIR } from "./harness";
import { startSocks } from "./loopback";
import { freePort, kernelsOf, programBuildDir, startProgram, type Program } from "./program";

const dir = programBuildDir();

describe.skipIf(!dir)("the dashboard of the real program", () => {
  let program: Program;
  let browser: Browser;
  let page: Page;
  const closers: (() => void)[] = [];

  beforeAll(async () => {
    const socks = await startSocks();
    closers.push(socks.close);
    const [mixedPort, clashPort, lanSharePort, dead] = await Promise.all([freePort(), freePort(), freePort(), freePort()]);
    program = await startProgram(dir!, (invoke) => {
      invoke("update_settings", { patch: { mixedPort, clashPort, lanSharePort, systemProxy: false, firstRunSeen: true, closeAction: "tray" } });
      invoke("import_nodes", {
        nodes: [
          { id: "e2e-socks", name: "本地 SOCKS", type: "socks", server: "127.0.0.1", port: socks.port },
          { id: "e2e-dead", name: "不通的节点", type: "socks", server: "127.0.0.1", port: dead },
        ],
      });
    });
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
    page = await (await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: "zh-CN" })).newPage();
    await page.goto(program.url);
    mkdirSync(OUTPUT_DIR, { recursive: true });
  }, 90_000);

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    closers.forEach((c) => c());
  });

  const stands = async (what: string) => {
    await page.getByRole("heading", { name: "流量转发路径" }).waitFor({ timeout: 15_000 });
    expect(await page.getByTestId("screen-error").count(), what).toBe(0);
    expect(await page.getByText("This page didn't load").count(), what).toBe(0);
    expect(await page.getByTestId("title-status").count(), what).toBe(1);
  };

  it("stands connected, after the kernel died, and on every reload", async () => {
    await page.getByText("本地 SOCKS").first().waitFor({ timeout: 15_000 });
    await page.getByRole("button", { name: "连接开关" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="connect-status"]')?.textContent === "已连接", undefined, { timeout: 30_000 });
    await page.waitForTimeout(3500);
    await stands("connected");
    await page.screenshot({ path: join(OUTPUT_DIR, "dashboard-real-connected.png") });

    const kernels = kernelsOf(program.home);
    expect(kernels.length).toBeGreaterThan(0);
    for (const pid of kernels) process.kill(pid, "SIGKILL");
    await page.waitForTimeout(6000);
    await stands("the kernel killed");
    await page.screenshot({ path: join(OUTPUT_DIR, "dashboard-real-kernel-killed.png") });

    for (let i = 0; i < 5; i++) {
      await page.reload();
      await page.waitForTimeout(1500);
      await stands(`reload ${i + 1}`);
    }
    await page.screenshot({ path: join(OUTPUT_DIR, "dashboard-real-reloaded.png") });
  }, 120_000);
});
