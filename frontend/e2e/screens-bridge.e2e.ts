import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { OUTPUT_DIR, until } from "./harness";
import { downloadThrough, startSlowPage, startSocks } from "./loopback";
import { freePort, programBuildDir, startProgram, startServices, type Program } from "./program";

const dir = programBuildDir();

const CLASH_TEMPLATE = `mode: rule
proxy-groups:
  - {name: Proxy, type: select, proxies: [本地 SOCKS]}
rules:
  - DOMAIN-SUFFIX,example.com,Proxy
  - MATCH,DIRECT
`;

// The settings, insights and tools screens over the program's test bridge, with the stand-in kernel.
describe.skipIf(!dir)("settings, insights and tools end to end", () => {
  let program: Program;
  let browser: Browser;
  let page: Page;
  let mixedPort: number;
  let commands: Set<string>;
  const closers: (() => void)[] = [];
  const has = (cmd: string) => commands.has(cmd);
  const go = async (path: string) => {
    const u = new URL(page.url());
    await page.goto(`${u.origin}${path}${u.hash}`);
  };
  const tab = (name: string) => page.getByRole("tab", { name, exact: true }).click();
  const shot = async (name: string) => {
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(OUTPUT_DIR, name), fullPage: true });
  };

  beforeAll(async () => {
    const socks = await startSocks();
    closers.push(socks.close);
    // The public services the tools probe (IP information, unlock checks) answer on loopback.
    const services = await startServices(dir!);
    closers.push(() => void services.stop());
    const [mixed, clashPort, lanSharePort] = await Promise.all([freePort(), freePort(), freePort()]);
    mixedPort = mixed;
    program = await startProgram(
      dir!,
      (invoke) => {
        invoke("update_settings", { patch: { mixedPort, clashPort, lanSharePort, systemProxy: false, firstRunSeen: true, closeAction: "tray" } });
        invoke("import_nodes", { nodes: [{ id: "e2e-socks", name: "本地 SOCKS", type: "socks", server: "127.0.0.1", port: socks.port }] });
      },
      ["--allow-loopback-downloads", ...services.publicServices.flatMap((s) => ["--public-service", s])],
    );
    const { execFileSync } = await import("node:child_process");
    commands = new Set(
      execFileSync(join(dir!, "zephlin-invoke"), ["--commands"], { encoding: "utf8" })
        .split("\n")
        .map((l) => l.split(" ")[0]),
    );
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
    page = await (await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: "zh-CN", acceptDownloads: true })).newPage();
    await page.goto(program.url);
  }, 90_000);

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    closers.forEach((c) => c());
  });

  it("changes a setting that the program keeps", async () => {
    await go("/settings");
    await tab("基础");
    const sw = page.getByRole("switch", { name: "自动连接", exact: true });
    await sw.waitFor();
    const was = (await sw.getAttribute("aria-checked")) === "true";
    await sw.click();
    await until(() => page.getByTestId("basic-status").innerText(), (t) => t === "已保存", "saved", 15_000);
    expect(((await program.call("get_settings")) as Record<string, unknown>).autoConnect).toBe(!was);
    await page.reload();
    await tab("基础");
    await until(() => page.getByRole("switch", { name: "自动连接", exact: true }).getAttribute("aria-checked"), (v) => v === String(!was), "kept");

    // A port the program refuses leaves the stored one and says why.
    await tab("网络");
    const port = page.getByRole("spinbutton", { name: "混合端口" });
    await port.fill("70000");
    await port.blur();
    await until(() => page.getByTestId("net-status").innerText(), (t) => t.includes("混合端口"), "refused", 15_000);
    expect(((await program.call("get_settings")) as Record<string, unknown>).mixedPort).toBe(mixedPort);
    await shot("settings-e2e.png");
  }, 60_000);

  it("imports and activates a template", async () => {
    await go("/tools");
    await page.getByPlaceholder("粘贴 Clash YAML 模板内容…").fill(CLASH_TEMPLATE);
    await page.getByPlaceholder("模板名称（可选；不填则自动使用链接关键词 + 导入时间）").fill("端到端模板");
    await page.getByRole("button", { name: "导入并应用" }).click();
    await until(() => page.getByTestId("template-status").innerText(), (t) => t.startsWith("导入并应用成功"), "applied", 20_000);
    await page.getByTestId("template-cards").getByText("当前使用").waitFor({ timeout: 15_000 });
    const list = (await program.call("list_templates")) as { templates: { name: string; isCurrent: boolean }[] };
    expect(list.templates.map((t) => [t.name, t.isCurrent])).toEqual([["端到端模板", true]]);
    await shot("tools-template-e2e.png");
  }, 60_000);

  it("creates and runs a job", async () => {
    await go("/tools");
    await tab("自动化");
    await tab("定时任务");
    await page.getByRole("button", { name: "定时更新订阅" }).click();
    await page.getByRole("button", { name: "新建任务" }).click();
    await page.getByTestId("job-row").waitFor({ timeout: 15_000 });
    await page.getByRole("button", { name: "立即执行" }).click();
    await until(() => page.getByTestId("job-row").innerText(), (t) => !t.includes("从未"), "ran", 20_000);
    const jobs = (await program.call("get_jobs")) as { jobs: { name: string; last_result?: string }[] };
    expect(jobs.jobs[0].name).toBe("定时更新订阅");
    expect(await page.getByTestId("job-result").innerText()).toBe(jobs.jobs[0].last_result);
  }, 60_000);

  it("runs the diagnostics and the configuration check", async () => {
    await go("/tools");
    await tab("网络诊断");
    await until(() => page.getByTestId("diag-items").innerText(), (t) => !t.includes("诊断中…"), "diagnostics", 45_000);
    expect(await page.getByText(/\d+\/\d+ 项通过/).count()).toBe(1);
    await shot("tools-diag-e2e.png");
    if (has("check_config")) {
      await tab("配置检查");
      await until(() => page.getByTestId("check-items").innerText(), (t) => !t.includes("检查中…"), "check", 30_000);
    }
  }, 90_000);

  // The unlock probes go through the imported node to the loopback stand-ins: the job has to finish
  // and show the node with its statuses.
  it.skipIf(!dir)("runs unlock detection over the imported nodes", async () => {
    if (!has("start_unlock_detect")) return;
    await go("/tools");
    await tab("解锁检测");
    await page.getByRole("button", { name: "开始检测" }).click();
    await until(() => page.getByTestId("unlock-row").count(), (n) => n === 1, "a result row", 90_000);
    expect(await page.getByTestId("unlock-row").innerText()).toContain("本地 SOCKS");
    await until(() => page.getByRole("button", { name: "开始检测" }).isEnabled(), (v) => v, "job done", 90_000);
    await shot("tools-unlock-e2e.png");
  }, 200_000);

  it("shows insights while traffic flows", async () => {
    await go("/");
    await page.getByText("本地 SOCKS").first().waitFor({ timeout: 15_000 });
    await page.getByRole("button", { name: "连接开关" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="connect-status"]')?.textContent === "已连接", undefined, { timeout: 30_000 });
    const server = await startSlowPage();
    closers.push(server.close);
    const stop = downloadThrough(mixedPort, `http://127.0.0.1:${server.port}/slow`);
    closers.push(stop);

    await go("/insights");
    await until(() => page.getByTestId("connection-row").count(), (n) => n > 0, "a live connection", 30_000);
    expect(await page.getByTestId("connection-row").first().innerText()).toContain("127.0.0.1");
    await until(
      () => page.getByTestId("insights-metrics").innerText(),
      (t) => !/今日总流量\s*0 B/.test(t),
      "today's total",
      30_000,
    );
    await shot("insights-e2e.png");
    await tab("流量归属");
    await until(() => page.getByTestId("top-exits").innerText(), (t) => t.includes("本地 SOCKS"), "the exit carries it", 30_000);
    stop();

    if (has("run_leak_test")) {
      await go("/tools");
      await tab("泄漏检测");
      await page.getByRole("button", { name: "重新检测" }).click();
      await until(
        () => page.getByTestId("leak-panel").innerText(),
        (t) => t.includes("浏览器隐私".toUpperCase()) || /失败|错误/.test(t),
        "a leak-test answer",
        75_000,
      );
      await shot("tools-leak-e2e.png");
      // Its probes may still be out when the first answer shows; the disconnect waits behind them.
      await until(() => page.getByRole("button", { name: "重新检测" }).count(), (n) => n > 0, "the leak test finished", 75_000);
    }
    await go("/");
    await page.getByRole("button", { name: "连接开关" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="connect-status"]')?.textContent === "未连接", undefined, { timeout: 60_000 });
  }, 300_000);
});
