import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { OUTPUT_DIR, until } from "./harness";
import { freePort, programBuildDir, startProgram, startServices, type Program, type Services } from "./program";

const dir = programBuildDir();
const EMAIL = "e2e@example.com";
const PASSWORD = "loopback-pw";

// The account tab and the unlock detection over the program's test bridge, with the cloud account and
// the public services on loopback.
describe.skipIf(!dir)("account and unlock detection end to end against loopback services", () => {
  let services: Services;
  let program: Program;
  let browser: Browser;
  let page: Page;
  let scratch: string;
  const tab = (name: string) => page.getByRole("tab", { name, exact: true }).click();
  const go = async (path: string) => {
    const u = new URL(page.url());
    await page.goto(`${u.origin}${path}${u.hash}`);
  };
  const shot = async (name: string) => {
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(OUTPUT_DIR, name), fullPage: true });
  };
  const nodeNames = async () => ((await program.call("get_nodes")) as { nodes: { name: string }[] }).nodes.map((n) => n.name);

  beforeAll(async () => {
    services = await startServices(dir!, [EMAIL, PASSWORD]);
    scratch = mkdtempSync(join(tmpdir(), "zephlin-e2e-services-"));
    const endpointsFile = join(scratch, "cloud-endpoints.json");
    writeFileSync(endpointsFile, JSON.stringify(services.cloudEndpoints));
    const [mixedPort, clashPort, lanSharePort] = await Promise.all([freePort(), freePort(), freePort()]);
    const { type, server, port } = services.node;
    program = await startProgram(
      dir!,
      (invoke) => {
        invoke("update_settings", { patch: { mixedPort, clashPort, lanSharePort, systemProxy: false, firstRunSeen: true, closeAction: "tray" } });
        invoke("import_nodes", {
          nodes: [
            { id: "loop-a", name: "回环 A", type, server, port },
            { id: "loop-b", name: "回环 B", type, server, port },
          ],
        });
      },
      ["--allow-loopback-downloads", "--cloud-endpoints", endpointsFile, ...services.publicServices.flatMap((s) => ["--public-service", s])],
    );
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
    page = await (await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: "zh-CN" })).newPage();
    await page.goto(program.url);
  }, 90_000);

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    await services?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it("signs in on the account tab, backs up to the cloud and restores the backup", async () => {
    await go("/settings");
    await tab("用户");
    await page.getByRole("button", { name: "登录并绑定" }).waitFor({ timeout: 15_000 });
    await page.getByPlaceholder("you@example.com").fill(EMAIL);
    await page.getByPlaceholder("至少 6 位").fill("wrong-password");
    await page.getByRole("button", { name: "登录并绑定" }).click();
    // The account refuses it; the device stays unbound.
    await until(() => page.getByTestId("account-status").innerText(), (t) => t.includes("邮箱或密码错误"), "a refusal", 20_000);
    expect(((await program.call("get_devices")) as { sync: { paired: boolean } }).sync.paired).toBe(false);

    await page.getByPlaceholder("至少 6 位").fill(PASSWORD);
    await page.getByRole("button", { name: "登录并绑定" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t.startsWith("登录并绑定成功"), "signed in", 20_000);
    const sync = ((await program.call("get_devices")) as { sync: { paired: boolean; email: string } }).sync;
    expect(sync).toMatchObject({ paired: true, email: EMAIL });
    // The list is read once the account panel shows.
    await page.getByTestId("backup-list").getByText("云端还没有备份").waitFor({ timeout: 20_000 });

    // Backups are sealed under a passphrase of the user's own, which never leaves the program.
    await page.getByPlaceholder("至少 8 个字符").fill("end to end passphrase");
    await page.getByRole("button", { name: "保存备份密码" }).click();
    await page.getByText("备份密码（已设置）").waitFor({ timeout: 15_000 });
    const before = await nodeNames();
    await page.getByPlaceholder("默认：设备名 · 时间").fill("端到端备份");
    await page.getByRole("button", { name: "备份到云端" }).click();
    await page.getByTestId("backup-list").getByText("端到端备份").waitFor({ timeout: 20_000 });
    const listed = (await program.call("cloud_backup_list")) as { ok: boolean; snapshots: { name: string }[] };
    expect(listed.snapshots.map((s) => s.name)).toEqual(["端到端备份"]);

    // A node added after the backup is gone again once the backup is restored, after asking.
    await program.call("import_nodes", { nodes: [{ id: "later", name: "备份之后", type: "socks", server: "127.0.0.1", port: 1 }] });
    expect(await nodeNames()).toContain("备份之后");
    await page.getByTestId("backup-list").getByRole("button", { name: "恢复" }).click();
    const ask = page.getByRole("alertdialog", { name: "从云端恢复" });
    await ask.waitFor();
    await ask.getByRole("button", { name: "恢复" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t.startsWith("已从云端恢复"), "restored", 30_000);
    expect(await nodeNames()).toEqual(before);
    await shot("settings-account-e2e.png");
  }, 120_000);

  it("runs unlock detection through the kernel against the loopback services and shows each node's row", async () => {
    await go("/tools");
    await tab("解锁检测");
    await page.getByRole("button", { name: "开始检测" }).click();
    await until(() => page.getByTestId("unlock-row").count(), (n) => n === 2, "two result rows", 90_000);
    await until(() => page.getByRole("button", { name: "开始检测" }).isEnabled().catch(() => false), (v) => v, "the job ends", 90_000);

    const job = ((await program.call("get_unlock_detect_status")) as { job: { running: boolean; results: { nodeName: string; country: string; ip: string; services: Record<string, string> }[] } }).job;
    expect(job.running).toBe(false);
    expect(job.results.map((r) => r.nodeName).sort()).toEqual(["回环 A", "回环 B"]);
    for (const r of job.results) {
      // The exit as the loopback IP echo and geolocation services answer it.
      expect(r).toMatchObject({ ip: "203.0.113.9", country: "Japan" });
      // The stand-ins answer Netflix with 404 and Disney+ with a page.
      expect(r.services).toMatchObject({ Netflix: "受限", "Disney+": "解锁" });
      const row = page.getByTestId("unlock-row").filter({ hasText: r.nodeName });
      const cells = (await row.innerText()).split("\n").map((s) => s.trim()).filter(Boolean);
      // The name, "{country} · {ip}", then symbol and word per service in the matrix's order.
      expect(cells.slice(0, 2)).toEqual([r.nodeName, "Japan · 203.0.113.9"]);
      const words = ["Netflix", "Disney+", "ChatGPT", "YouTube", "TikTok"].map((s) => r.services[s] ?? "未测");
      expect(cells.filter((_, i) => i >= 2 && i % 2 === 1)).toEqual(words);
    }

    // Both nodes reach ChatGPT, so the AI group takes them, in result order, as the current strategy.
    const ai = page.getByText("AI 服务组", { exact: true }).locator("xpath=ancestor::div[contains(@class,'grid')][1]");
    await ai.getByRole("button", { name: "设为流策略组" }).click();
    await until(() => page.getByTestId("unlock-message").innerText().catch(() => ""), (t) => t === "✓ 已应用「AI 服务组」流策略组：2 个出口，下次连接生效", "applied", 20_000);
    const settings = (await program.call("get_settings")) as { strategyGroup: string[]; strategyMode: string };
    expect(settings.strategyGroup.slice().sort()).toEqual(["loop-a", "loop-b"]);
    expect(settings.strategyMode).toBe("urltest");
    await until(() => page.getByTestId("unlock-banner").innerText().catch(() => ""), (t) => t.includes("「AI 服务组」"), "the banner", 20_000);
    await shot("tools-unlock-services-e2e.png");
  }, 200_000);
});
