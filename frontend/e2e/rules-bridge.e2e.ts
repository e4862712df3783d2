import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { OUTPUT_DIR, until } from "./harness";
import { startSocks } from "./loopback";
import { freePort, programBuildDir, startProgram, type Program } from "./program";

const dir = programBuildDir();

/* eslint-disable @typescript-eslint/no-explicit-any */
type Obj = Record<string, any>;

// The rules and network screens against the real program: what the window writes must show up in the
// configuration the program generates for its kernel.
describe.skipIf(!dir)("rules and network end to end", () => {
  let program: Program;
  let browser: Browser;
  let page: Page;
  let lanSharePort: number;
  const closers: (() => void)[] = [];

  const config = async () => ((await program.call("get_config_raw")) as Obj).config as Obj;
  const routeRules = async () => ((await config()).route?.rules ?? []) as Obj[];
  const go = async (path: string) => {
    await page.locator(`nav[aria-label='导航'] a[href='${path}']`).first().click();
    await page.waitForURL((u) => u.pathname === path);
  };
  const tab = (name: string) => page.getByRole("tab", { name, exact: true }).click();

  beforeAll(async () => {
    const [a, b] = await Promise.all([startSocks(), startSocks()]);
    closers.push(a.close, b.close);
    const [mixedPort, clashPort, lan] = await Promise.all([freePort(), freePort(), freePort()]);
    lanSharePort = lan;
    program = await startProgram(dir!, (invoke) => {
      invoke("update_settings", { patch: { mixedPort, clashPort, lanSharePort, systemProxy: false, firstRunSeen: true, closeAction: "tray" } });
      invoke("import_nodes", {
        nodes: [
          { id: "e2e-a", name: "本地 A", type: "socks", server: "127.0.0.1", port: a.port },
          { id: "e2e-b", name: "本地 B", type: "socks", server: "127.0.0.1", port: b.port },
        ],
      });
    });
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
    page = await (await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: "zh-CN" })).newPage();
    await page.goto(program.url);
    await page.getByText("本地 A").first().waitFor({ timeout: 15_000 });
  }, 90_000);

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    closers.forEach((c) => c());
  });

  it("writes classifiers and a strategy that the generated configuration routes by", async () => {
    await go("/rules");
    await tab("流分类");
    for (const [name, suffix] of [
      ["Example", "example.com"],
      ["Docs", "docs.test"],
    ]) {
      await page.getByRole("button", { name: "新建流分类" }).click();
      const form = page.getByTestId("classifier-create");
      await form.getByLabel("名称").fill(name);
      await form.getByLabel("匹配值").fill(suffix);
      await form.getByRole("button", { name: "保存流分类" }).click();
      await form.waitFor({ state: "detached", timeout: 10_000 });
    }
    await until(() => page.getByTestId("classifier-row").count(), (c) => c === 2, "two classifiers");
    // A classifier alone only says what it matches: nothing routes by it yet.
    // A classifier of several conditions becomes a logical rule: its suffixes sit in its inner rules.
    const inner = (r: Obj): string[] => [...(r.domain_suffix ?? []), ...((r.rules ?? []) as Obj[]).flatMap(inner)];
    const suffixes = async () => (await routeRules()).flatMap(inner);
    expect(await suffixes()).not.toContain("example.com");

    // A strategy binds the first classifier to node B, and the configuration routes it there.
    await tab("流策略");
    await page.getByRole("button", { name: "新建流策略" }).click();
    const se = page.getByTestId("strategy-editor").locator("..");
    await se.getByPlaceholder("例如：AI 服务、流媒体优选").fill("示例出口");
    await se.getByLabel("关联类型").selectOption("user_rule");
    await se.getByLabel("关联对象").selectOption({ label: "Example" });
    await se.getByRole("button", { name: "+ 添加" }).click();
    await se.getByTestId("member-picker").getByText("本地 B").click();
    await se.getByRole("button", { name: "保存流策略" }).click();
    await until(() => page.getByTestId("strategy-row").count(), (c) => c === 1, "strategy listed");
    await until(suffixes, (x) => x.includes("example.com"), "bound classifier in the configuration");
    const rule = (await routeRules()).find((r) => inner(r).includes("example.com"))!;
    const group = ((await config()).outbounds as Obj[]).find((o) => o.tag === rule.outbound);
    expect(group, `outbound ${rule.outbound}`).toMatchObject({ outbounds: expect.arrayContaining([expect.stringContaining("本地 B")]) });

    // Editing the bound classifier changes what the configuration matches.
    await tab("流分类");
    await page.getByTestId("classifier-row").filter({ hasText: "Example" }).getByRole("button", { name: "编辑" }).click();
    const editor = page.getByTestId("classifier-editor");
    await editor.getByRole("button", { name: "+ 添加匹配条件" }).click();
    await editor.getByLabel("匹配值").nth(1).fill("example.net");
    await editor.getByRole("button", { name: "保存流分类" }).click();
    await editor.waitFor({ state: "detached", timeout: 10_000 });
    await until(suffixes, (x) => x.includes("example.net"), "edited classifier in the configuration");
    await tab("流策略");

    // A second strategy below the first, then moved above it with the arrow: the priorities swap.
    await page.getByRole("button", { name: "新建流策略" }).click();
    const second = page.getByTestId("strategy-editor").locator("..");
    await second.getByPlaceholder("例如：AI 服务、流媒体优选").fill("次要出口");
    await second.getByPlaceholder("数字越大越优先匹配").fill("50");
    await second.getByTestId("member-picker").getByText("本地 A").click();
    await second.getByRole("button", { name: "保存流策略" }).click();
    await until(() => page.getByTestId("strategy-row").count(), (c) => c === 2, "two strategies");
    await page.getByTestId("strategy-row").filter({ hasText: "次要出口" }).getByRole("button", { name: "上移（提高优先级）" }).click();
    const priorities = async () =>
      Object.fromEntries((((await program.call("get_strategies")) as Obj).strategies as Obj[]).map((s) => [s.name, s.priority]));
    await until(priorities, (p) => p["次要出口"] === 100 && p["示例出口"] === 50, "priorities swapped");
    await until(() => page.getByTestId("strategy-row").first().innerText(), (t) => t.includes("次要出口"), "moved up in the list");

    // Reorder the classifiers: the second moves first, in the store and in the configuration.
    const before = ((await program.call("get_rules")) as Obj).userRules.map((u: Obj) => u.name);
    expect(before).toEqual(["Example", "Docs"]);
    const ids = ((await program.call("get_rules")) as Obj).userRules.map((u: Obj) => u.id);
    await program.call("reorder_rules", { ids: [ids[1]] });
    await page.getByRole("button", { name: "刷新" }).first().click();
    await tab("流分类");
    await until(() => page.getByTestId("classifier-row").first().innerText(), (t) => t.includes("Docs"), "reordered list");

    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: join(OUTPUT_DIR, "rules-e2e.png") });
  }, 90_000);

  it("adds a local rule set, edits its text and simulates a domain", async () => {
    await tab("规则集");
    await page.getByRole("button", { name: "添加规则集" }).click();
    const form = page.getByTestId("ruleset-add");
    await form.getByLabel("规则集名称").fill("my-local");
    await form.getByLabel("规则集类型").selectOption("LOCAL");
    await form.getByRole("button", { name: "添加并拉取" }).click();
    await form.waitFor({ state: "detached", timeout: 10_000 });
    const row = page.getByTestId("ruleset-row").filter({ hasText: "my-local" });
    await row.getByRole("button", { name: "编辑" }).click();
    await page.getByLabel("规则集内容").fill("DOMAIN-SUFFIX,local.test\nDOMAIN-SUFFIX,other.test\n");
    await page.getByRole("button", { name: "保存内容" }).click();
    await page.getByText("已保存并重新计数").waitFor();
    await until(() => row.innerText(), (t) => /\b2\b/.test(t), "two entries counted");

    await tab("匹配模拟");
    await page.getByLabel("模拟目标").fill("WWW.Example.com");
    await page.getByRole("button", { name: "模拟匹配" }).click();
    await page.getByTestId("sim-result").waitFor();
    expect(await page.getByTestId("sim-result").innerText()).toContain("example.com");
    await page.getByLabel("模拟目标").fill("nothing.invalid");
    await page.getByRole("button", { name: "模拟匹配" }).click();
    await until(() => page.getByTestId("sim-message").innerText().catch(() => ""), (t) => t.startsWith("没有流分类命中「nothing.invalid」"), "no match");
  }, 60_000);

  it("switches the default exit and a strategy member while connected, then shares the proxy and stops", async () => {
    await go("/");
    await page.getByRole("button", { name: "连接开关" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="connect-status"]')?.textContent === "已连接", undefined, { timeout: 30_000 });

    await go("/network");
    const entries = page.getByTestId("exit-entry");
    await until(() => entries.count(), (c) => c === 3, "two strategies and the default exit");
    const msg = () => page.getByTestId("exit-message").innerText({ timeout: 500 }).catch(() => "");

    await entries.filter({ hasText: "默认出口" }).click();
    const ed = page.getByTestId("default-editor");
    await ed.getByRole("button", { name: "出口", exact: true }).click();
    await ed.getByTestId("node-checklist").getByText("本地 A").click();
    await ed.getByRole("button", { name: "保存" }).click();
    await until(msg, (t) => t === "已保存默认出口", "default exit saved", 20_000);
    const settings = (await program.call("get_settings")) as Obj;
    expect(settings.defaultPresetId).toBe("preset_custom_default");
    expect(settings.strategyGroup).toEqual(["e2e-a"]);

    await entries.filter({ hasText: "示例出口" }).click();
    await page.getByTestId("member-row").filter({ hasText: "本地 B" }).getByRole("button", { name: /选中/ }).click();
    await until(msg, (t) => t === "已选择 本地 B 作为默认出口", "member picked", 20_000);
    const st = (((await program.call("get_strategies")) as Obj).strategies as Obj[]).find((s) => s.name === "示例出口")!;
    expect(st.selectedMemberId).toBe("e2e-b");
    expect(await program.call("get_state")).toMatchObject({ connected: true });

    await page.getByRole("tab", { name: "局域网共享" }).click();
    await page.getByRole("switch", { name: "允许局域网代理接入" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确认开启" }).click();
    await until(() => page.getByTestId("lan-listen").innerText(), (t) => t.startsWith(`正在监听 0.0.0.0:${lanSharePort}`), "sharing on", 20_000);
    const lanIn = async () => ((await config()).inbounds as Obj[]).find((i) => i.tag === "mixed-in-lan");
    // The kernel runs the new configuration once the change has been re-applied.
    const opened = await until(lanIn, (i) => i !== undefined, "LAN inbound in the running configuration", 20_000);
    expect(opened).toMatchObject({ listen: "0.0.0.0", listen_port: lanSharePort });
    expect(opened!.users?.[0]?.password).toMatch(/^[A-Za-z0-9]{16}$/);
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: join(OUTPUT_DIR, "network-e2e.png") });

    await page.getByRole("switch", { name: "允许局域网代理接入" }).click();
    await until(() => page.getByTestId("lan-listen").innerText(), (t) => t === "当前仅允许本机访问代理端口", "sharing off", 20_000);
    await until(lanIn, (i) => i === undefined, "LAN inbound gone", 20_000);
    expect(await program.call("get_state")).toMatchObject({ connected: true });
  }, 120_000);
});
