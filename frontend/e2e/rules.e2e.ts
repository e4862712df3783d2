import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { OUTPUT_DIR, calls, openFake, stopAll, until, contrastOf } from "./harness";

afterAll(stopAll);

const node = (id: string, name: string, region: string) => ({ id, name, type: "vless", server: `${id}.example.net`, port: 443, region });
const NODES = [node("hk1", "香港 01", "香港"), node("hk2", "香港 02", "香港"), node("jp1", "东京 01", "日本")];

const tab = (page: Page, name: string) => page.getByRole("tab", { name, exact: true }).click();
const lastArgs = async (page: Page, cmd: string) => (await calls(page, cmd)).at(-1)?.args;
const shot = async (page: Page, name: string) => {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  // Cards rise in on mount; the picture is of the settled screen.
  await page.waitForTimeout(700);
  await page.screenshot({ path: resolve(OUTPUT_DIR, name), fullPage: false });
};

describe("rules screen", () => {
  it("creates, edits and reorders a classifier, keeping what the editor does not show", async () => {
    const imported = {
      id: "cls-imported",
      name: "广告",
      type: "域名后缀",
      value: "ads.example",
      conditions: [{ type: "域名后缀", value: "ads.example" }],
      logic: "or",
      action: "block",
      source: "template",
      sourceTemplateId: "tpl-1",
      createdAt: "2026-01-01T00:00:00Z",
    };
    const { page, context, errors } = await openFake({ nodes: NODES, userRules: [imported], ruleHits: {} }, { path: "/rules" });
    await tab(page, "流分类");
    await page.getByRole("button", { name: "新建流分类" }).click();
    const form = page.getByTestId("classifier-create");
    await form.getByRole("button", { name: "保存流分类" }).click();
    await until(() => form.getByTestId("create-message").innerText(), (t) => t === "请填写流分类名称", "name check");
    await form.getByLabel("名称").fill("  Google  ");
    await form.getByRole("button", { name: "保存流分类" }).click();
    await until(() => form.getByTestId("create-message").innerText(), (t) => t === "请至少添加一条匹配条件", "row check");
    // A blank first row is dropped: type and value come from the first row with a value.
    await form.getByRole("button", { name: "+ 添加匹配条件" }).click();
    await form.getByLabel("匹配值").nth(1).fill("google.com");
    await form.getByRole("button", { name: "保存流分类" }).click();
    await page.getByText("已添加流分类，在流策略中绑定行为后生效").waitFor();
    expect(await lastArgs(page, "upsert_rule")).toEqual({
      rule: { name: "Google", type: "域名后缀", value: "google.com", conditions: [{ type: "域名后缀", value: "google.com" }], logic: "or" },
    });
    await until(() => page.getByTestId("classifier-row").count(), (c) => c === 2, "new row listed");
    await shot(page, "rules-classifiers.png");

    // Editing the imported classifier sends it back whole, with only the edited members changed.
    await page.getByTestId("classifier-row").first().getByRole("button", { name: "编辑" }).click();
    const editor = page.getByTestId("classifier-editor");
    await editor.getByLabel("逻辑关系").selectOption("and");
    await editor.getByRole("button", { name: "+ 添加匹配条件" }).click();
    await editor.getByLabel("匹配值").nth(1).fill("doubleclick.net");
    await editor.getByRole("button", { name: "保存流分类" }).click();
    await page.getByText("已保存").first().waitFor();
    const sent = (await lastArgs(page, "upsert_rule")).rule;
    expect(sent).toMatchObject({
      id: "cls-imported",
      action: "block",
      source: "template",
      sourceTemplateId: "tpl-1",
      logic: "and",
      conditions: [
        { type: "域名后缀", value: "ads.example" },
        { type: "域名后缀", value: "doubleclick.net" },
      ],
    });
    const stored = await page.evaluate(() => (window as any).__fake.store.userRules[0]);
    expect(stored).toMatchObject({ action: "block", sourceTemplateId: "tpl-1", createdAt: "2026-01-01T00:00:00Z" });

    // Reordering by hits puts the hit classifier first.
    const newId = await page.evaluate(() => (window as any).__fake.store.userRules[1].id);
    await page.evaluate((id) => ((window as any).__fake.store.hits[id] = 9), newId);
    await page.getByRole("button", { name: "刷新" }).first().click();
    await tab(page, "命中分析");
    await page.getByRole("button", { name: "应用排序建议" }).click();
    await page.getByText("已按命中次数重排用户流分类（高命中前置），下次连接生效").waitFor();
    expect(await lastArgs(page, "reorder_rules")).toEqual({ ids: [newId, "cls-imported"] });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("asks before cleaning zero-hit classifiers", async () => {
    const rule = (id: string, value: string) => ({ id, name: value, type: "域名后缀", value, conditions: [{ type: "域名后缀", value }], logic: "or" });
    const { page, context } = await openFake({ userRules: [rule("a", "a.example"), rule("b", "b.example")], ruleHits: { b: 3 } }, { path: "/rules" });
    await tab(page, "命中分析");
    const clean = page.getByRole("button", { name: /清理无效流分类/ });
    await until(() => clean.innerText(), (t) => t === "清理无效流分类（1）", "zero-hit count");
    await clean.click();
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    await shot(page, "rules-hits-confirm.png");
    await dialog.getByRole("button", { name: "取消" }).click();
    expect(await calls(page, "clean_zero_rules")).toHaveLength(0);
    await clean.click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确认清理" }).click();
    await page.getByText("已删除 1 条零命中用户流分类").waitFor();
    expect(await calls(page, "clean_zero_rules")).toHaveLength(1);
    await context.close();
  });

  it("creates, edits, reorders and toggles a strategy, keeping its kind and hidden members", async () => {
    const stored = {
      id: "st-media",
      name: "流媒体",
      kind: "urltest",
      members: [{ type: "exit", ref: "hk1" }],
      priority: 50,
      enabled: true,
      tag: "media-tag",
      selectedMemberId: "hk1",
      sourceTemplateId: "tpl-9",
      createdAt: "2026-01-01T00:00:00Z",
      updatedAt: "2026-01-02T00:00:00Z",
    };
    const { page, context, errors } = await openFake({ nodes: NODES, strategies: [stored] }, { path: "/rules" });
    await tab(page, "流策略");
    await until(() => page.getByTestId("strategy-row").count(), (c) => c === 1, "listed");

    await page.getByRole("button", { name: "新建流策略" }).click();
    const editor = page.getByTestId("strategy-editor").locator("..");
    await editor.getByRole("button", { name: "保存流策略" }).click();
    await until(() => editor.getByTestId("editor-message").innerText(), (t) => t === "请输入流策略名称", "name check");
    await editor.getByPlaceholder("例如：AI 服务、流媒体优选").fill("AI");
    await editor.getByRole("button", { name: "保存流策略" }).click();
    await until(() => editor.getByTestId("editor-message").innerText(), (t) => t === "代理类流行为需要至少选择一个成员或一个出口组", "member check");
    await editor.getByTestId("member-picker").getByText("东京 01").click();
    // The chosen member is shown by its name; the id is what is stored.
    expect(await editor.getByTestId("chosen-members").innerText()).toContain("东京 01");
    expect(await editor.getByTestId("chosen-members").innerText()).not.toContain("jp1");
    await editor.getByRole("button", { name: "保存流策略" }).click();
    await until(() => page.getByTestId("strategy-row").count(), (c) => c === 2, "new strategy listed");
    expect((await lastArgs(page, "update_strategy")).strategy).toMatchObject({ name: "AI", kind: "selector", members: [{ type: "exit", ref: "jp1" }], priority: 100 });
    await shot(page, "rules-strategies.png");

    // Editing the stored one keeps its kind, tag, picked member and template.
    await page.getByTestId("strategy-row").filter({ hasText: "流媒体" }).getByRole("button", { name: "编辑" }).click();
    await page.getByTestId("strategy-editor").waitFor();
    await page.getByPlaceholder("例如：Clash 订阅自动导入").fill("改过的备注");
    await page.getByRole("button", { name: "保存流策略" }).click();
    await page.getByText("已保存").first().waitFor();
    const edited = (await lastArgs(page, "update_strategy")).strategy;
    expect(edited).toMatchObject({ id: "st-media", kind: "urltest", tag: "media-tag", selectedMemberId: "hk1", sourceTemplateId: "tpl-9", note: "改过的备注" });
    expect(edited.nodes).toBeUndefined();

    // AI (100) is above 流媒体 (50): moving 流媒体 up swaps the two priorities.
    const before = (await calls(page, "update_strategy")).length;
    await page.getByTestId("strategy-row").filter({ hasText: "流媒体" }).getByRole("button", { name: "上移（提高优先级）" }).click();
    await until(() => calls(page, "update_strategy"), (c) => c.length === before + 2, "two updates");
    const swap = (await calls(page, "update_strategy")).slice(-2).map((c) => [c.args.strategy.name, c.args.strategy.priority, c.args.strategy.tag]);
    expect(swap).toEqual([
      ["流媒体", 100, "media-tag"],
      ["AI", 50, undefined],
    ]);
    await until(() => page.getByTestId("strategy-row").first().innerText(), (t) => t.includes("流媒体"), "reordered");

    await page.getByTestId("strategy-row").filter({ hasText: "流媒体" }).getByRole("switch").click();
    await until(() => lastArgs(page, "update_strategy"), (a) => a.strategy.enabled === false, "disabled");
    expect((await lastArgs(page, "update_strategy")).strategy).toMatchObject({ kind: "urltest", selectedMemberId: "hk1" });

    await page.getByTestId("strategy-row").filter({ hasText: "AI" }).getByRole("button", { name: "删除" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确认删除" }).click();
    await until(() => page.getByTestId("strategy-row").count(), (c) => c === 1, "deleted");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("edits an exit pool without losing its region", async () => {
    const pool = { id: "preset_hk", name: "香港", mode: "urltest", nodeIds: ["hk1", "hk2"], region: "香港", autoGenerated: true };
    const tests = { "vless|hk1.example.net|443": { latency: 40 }, "vless|hk2.example.net|443": { latency: 60 } };
    const { page, context } = await openFake({ nodes: NODES, presets: [pool], tests }, { path: "/rules" });
    const row = page.getByTestId("pool-row");
    await until(() => row.innerText(), (t) => t.includes("50 ms") && t.includes("自动生成 · 香港"), "pool with its average");
    expect(await row.getByTestId("pool-flag").getAttribute("class")).toContain("fi-hk");
    await shot(page, "rules-pools.png");
    await row.getByRole("button", { name: "编辑" }).click();
    const editor = page.getByTestId("pool-editor");
    await editor.getByRole("button", { name: "手动" }).click();
    await editor.getByLabel("默认节点").selectOption("hk2");
    await editor.getByRole("button", { name: "保存修改" }).click();
    await page.getByText("出口池已更新").waitFor();
    expect((await lastArgs(page, "upsert_outbound_preset")).input).toEqual({
      id: "preset_hk",
      name: "香港",
      mode: "select",
      nodeIds: ["hk1", "hk2"],
      region: "香港",
      autoGenerated: true,
      selectedNodeId: "hk2",
    });
    await context.close();
  });

  it("adds rule sets from the catalogue and by hand, downloading each after adding", async () => {
    const { page, context, errors } = await openFake({}, { path: "/rules" });
    await tab(page, "规则集");
    await page.getByRole("button", { name: "添加规则集" }).click();
    await page.getByRole("button", { name: "从预设选择" }).click();
    const cat = page.getByTestId("catalogue");
    await cat.getByRole("button", { name: /GeoSite-Google/ }).click();
    await cat.getByRole("button", { name: "GeoIP", exact: true }).click();
    await cat.getByRole("button", { name: "批量添加 (1)" }).click();
    await until(() => cat.getByTestId("catalogue-message").innerText(), (t) => t === "请先选择预设规则集", "other category ignored");
    await cat.getByRole("button", { name: /GeoIP-CN/ }).click();
    await cat.getByRole("button", { name: "批量添加 (2)" }).click();
    await until(() => cat.getByTestId("catalogue-message").innerText(), (t) => t === "批量添加完成：成功 1 个，失败 0 个", "batch result");
    const added = (await calls(page, "add_rule_set")).map((c) => c.args.input);
    expect(added).toEqual([{ name: "GeoIP-CN", type: "REMOTE", url: expect.stringMatching(/\/cn\.srs$/), autoUpdate: "24h", channel: "direct", format: "binary" }]);
    const rsId = await page.evaluate(() => (window as any).__fake.store.ruleSets[0].id);
    expect((await calls(page, "update_rule_set")).map((c) => c.args)).toEqual([{ id: rsId, input: {} }]);
    await until(() => page.getByTestId("ruleset-row").count(), (c) => c === 1, "listed after the batch");

    await page.getByRole("button", { name: "添加规则集" }).click();
    const form = page.getByTestId("ruleset-add");
    await form.getByLabel("规则集名称").fill("Broken");
    await form.getByLabel("规则集 URL").fill("https://unreachable.example/list.txt");
    await form.getByRole("button", { name: "添加并拉取" }).click();
    await until(() => form.getByTestId("add-message").innerText(), (t) => t === "已添加，但拉取失败：error: 连接被拒绝", "failed download reported");
    await until(() => page.getByTestId("ruleset-row").count(), (c) => c === 2, "listed");
    await until(() => page.getByTestId("ruleset-row").nth(1).innerText(), (t) => t.includes("失败") && t.includes("error: 连接被拒绝"), "status shown");
    await shot(page, "rules-rulesets.png");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("shows the routing chain and simulates a domain", async () => {
    const rules = [
      { index: 0, source: "嗅探", type: "其它", pattern: "—", action: "sniff", hits: 0 },
      { index: 1, source: "流策略", type: "域名后缀", pattern: "openai.com", outbound: "AI", action: "route", hits: 12, id: "cls-ai" },
      { index: 2, source: "内置", type: "规则集", pattern: "geosite-cn", outbound: "direct", hits: 0 },
    ];
    const { page, context } = await openFake({ rules, final: null }, { path: "/rules" });
    await tab(page, "路由链");
    await until(() => page.getByTestId("chain-row").count(), (c) => c === 3, "chain");
    expect(await page.getByTestId("chain-row").nth(1).innerText()).toContain("AI");
    await page.getByRole("button", { name: "路由模板", exact: true }).click();
    await page.getByText("该来源下无规则").waitFor();
    await shot(page, "rules-chain.png");

    await tab(page, "匹配模拟");
    const input = page.getByLabel("模拟目标");
    await page.getByRole("button", { name: "模拟匹配" }).click();
    await until(() => page.getByTestId("sim-message").innerText(), (t) => t === "请输入域名、IP 或 host 再模拟", "empty check");
    await input.fill("  Chat.OpenAI.com ");
    await page.getByRole("button", { name: "模拟匹配" }).click();
    await page.getByTestId("sim-result").waitFor();
    expect(await lastArgs(page, "simulate_match")).toEqual({ target: "chat.openai.com" });
    expect(await page.getByTestId("fact-流分类链位置").innerText()).toBe("第 2 / 3 条（自上而下）");
    expect(await page.getByTestId("fact-输入目标").textContent()).toBe("  Chat.OpenAI.com ");
    expect(await page.getByTestId("fact-动作").innerText()).toBe("代理（AI）");
    await page.getByRole("button", { name: "为什么？" }).click();
    await page.getByTestId("sim-why").waitFor();
    await shot(page, "rules-simulate.png");
    await input.fill("example.org");
    await page.getByRole("button", { name: "模拟匹配" }).click();
    await until(() => page.getByTestId("sim-message").innerText(), (t) => t === "没有流分类命中「example.org」，将由兜底出口「—」处理", "no match");
    expect(await page.getByTestId("sim-result").count()).toBe(0);
    // Readable in both themes (WCAG AA).
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
      expect(await contrastOf(page.getByTestId("sim-message"))).toBeGreaterThanOrEqual(4.5);
    }
    await context.close();
  });
});
