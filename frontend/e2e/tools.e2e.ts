import { afterAll, describe, expect, it } from "vitest";
import { join } from "node:path";
import { mkdirSync, readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { OUTPUT_DIR, calls, openFake, settled, stopAll, until } from "./harness";

afterAll(stopAll);

const shot = async (page: Page, name: string) => {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  await settled(page);
  await page.screenshot({ path: join(OUTPUT_DIR, name), fullPage: true });
};
const tab = (page: Page, name: string) => page.getByRole("tab", { name, exact: true }).click();

const full = { Netflix: "解锁", "Disney+": "解锁", ChatGPT: "解锁", YouTube: "解锁", TikTok: "解锁" };
const unlock = [
  { nodeId: "n1", nodeName: "🇯🇵 东京 01", country: "JP", ip: "203.0.113.1", services: full },
  { nodeId: "n2", nodeName: '=HYPERLINK("x") "HK"', country: "HK", services: { ...full, "Disney+": "受限", TikTok: undefined } },
];

describe("tools screen", () => {
  it("imports a template from a link by sending the fetched text, then activates another and deletes with a question", async () => {
    const { page, context, errors } = await openFake({}, { path: "/tools" });
    await page.getByRole("heading", { name: "专业诊断工具集" }).waitFor();
    expect(await page.getByRole("button", { name: "导入并应用" }).isDisabled()).toBe(true);
    await page.getByPlaceholder("输入 Clash 路由模板 URL（https://…）").fill("https://rules.example/t.yaml");
    await page.getByRole("button", { name: "导入并应用" }).click();
    await until(() => page.getByTestId("template-status").innerText(), (t) => t.startsWith("导入并应用成功"), "applied");
    expect((await calls(page, "fetch_template_text"))[0].args).toEqual({ url: "https://rules.example/t.yaml" });
    const sent = (await calls(page, "import_template"))[0].args.input;
    expect(sent.text).toContain("MATCH,DIRECT");
    expect(sent.text).not.toContain("https://");
    expect((await calls(page, "store_template"))[0].args.input).toMatchObject({ apply: true, name: expect.stringMatching(/^t \d{4}-\d\d-\d\d \d\d:\d\d$/) });
    await page.getByTestId("template-cards").getByText("当前使用").waitFor();

    await page.getByPlaceholder("输入 Clash 路由模板 URL（https://…）").fill("");
    await page.getByPlaceholder("粘贴 Clash YAML 模板内容…").fill("rules:\n  - MATCH,DIRECT\n");
    await page.getByPlaceholder("模板名称（可选；不填则自动使用链接关键词 + 导入时间）").fill("%E5%A4%87%E7%94%A8");
    await page.getByRole("button", { name: "仅导入" }).click();
    await until(() => page.getByTestId("template-status").innerText(), (t) => t.startsWith("仅导入成功"), "imported");
    await page.getByTestId("template-cards").getByText("备用").waitFor();
    await page.getByTestId("template-cards").getByRole("button", { name: "应用模板" }).click();
    await until(() => page.getByTestId("template-status").innerText(), (t) => t === "已切换并应用该模板；重新连接后生效", "activated");
    await shot(page, "tools-template.png");

    await page.getByTestId("template-cards").getByRole("button", { name: "删除" }).first().click();
    const dialog = page.getByRole("alertdialog", { name: "删除路由模板" });
    await dialog.getByRole("button", { name: "确认删除" }).click();
    await until(() => page.getByTestId("template-status").innerText(), (t) => t === "模板及其关联的流策略、流分类和流行为已删除", "deleted");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("traces only on submit and only a valid target", async () => {
    const { page, context } = await openFake({}, { path: "/tools" });
    await tab(page, "链路追踪");
    await until(() => page.getByTestId("trace-hops").innerText(), (t) => t.includes("接管方式"), "default trace");
    const field = page.getByRole("textbox", { name: "追踪目标" });
    await field.fill("exa");
    await field.fill("example.org");
    // Typing sends nothing: not at once, nor later (the count after the refused target below is still 2).
    expect((await calls(page, "run_trace")).map((c) => c.args.target)).toEqual(["chatgpt.com"]);
    await field.press("Enter");
    await until(() => calls(page, "run_trace").then((c) => c.map((x) => x.args.target).join()), (v) => v === "chatgpt.com,example.org", "submitted");
    await field.fill("bad host; rm -rf /");
    await page.getByRole("button", { name: "重新追踪" }).click();
    await page.getByText("请输入有效的域名或 IP 地址").waitFor();
    expect((await calls(page, "run_trace")).length).toBe(2);
    await field.fill("https://Example.org/path");
    await page.getByRole("button", { name: "重新追踪" }).click();
    await until(() => calls(page, "run_trace").then((c) => c.length), (n) => n === 3, "retraced");
    await shot(page, "tools-trace.png");
    await context.close();
  });

  it("runs the leak test, the configuration check with a repair, and the diagnostics with their report", async () => {
    const { page, context } = await openFake({}, { path: "/tools" });
    await tab(page, "泄漏检测");
    await page.getByRole("button", { name: "重新检测" }).click();
    await until(() => page.getByTestId("leak-verdict").innerText(), (t) => t.includes("未发现泄漏，存在"), "verdict", 15_000);
    expect(await page.getByTestId("leak-panel").innerText()).toContain("浏览器隐私".toUpperCase());
    await shot(page, "tools-leak.png");

    await tab(page, "配置检查");
    await page.getByText("⚠ 1 项可自动修复").waitFor();
    await page.getByRole("button", { name: "一键修复" }).click();
    await until(() => page.getByTestId("fix-message").innerText(), (t) => t === "已修复 1 项", "fixed");
    expect((await calls(page, "fix_config"))[0].args).toEqual({ all: true });
    await until(() => page.getByTestId("check-items").innerText(), (t) => !t.includes("⚠"), "all ok");
    await shot(page, "tools-check.png");

    await tab(page, "网络诊断");
    await until(() => page.getByTestId("diag-items").innerText(), (t) => t.includes("互联网"), "diagnostics");
    expect(await page.getByText("2/3 项通过").count()).toBe(1);
    expect(await page.getByTestId("self-heal").innerText()).toContain("即时");
    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: "导出诊断报告" }).click();
    const file = await download;
    expect(file.suggestedFilename()).toBe("zephlin-diagnosis.txt");
    await shot(page, "tools-diag.png");
    await context.close();
  });

  it("runs unlock detection, applies a group and exports a CSV that no spreadsheet runs as a formula", async () => {
    const { page, context } = await openFake({ unlock }, { path: "/tools" });
    await tab(page, "解锁检测");
    const header = (await page.getByTestId("unlock-header").textContent()) ?? "";
    for (const text of ["解锁检测 · Unlock", "流媒体与服务可用性", "一键并发检测 Netflix / Disney+ / ChatGPT / YouTube / TikTok 与真实出口地区。"])
      expect(header).toContain(text);
    await page.getByRole("button", { name: "开始检测" }).click();
    await until(() => page.getByTestId("unlock-row").count(), (n) => n === 2, "results", 10_000);
    await page.getByRole("button", { name: "用解锁结果生成流策略组" }).click();
    await until(() => page.getByTestId("unlock-message").innerText(), (t) => t === "✓ 已应用「全能优选」流策略组：1 个出口，下次连接生效", "applied");
    expect((await calls(page, "apply_unlock_result"))[0].args).toEqual({ input: { nodeIds: ["n1"], mode: "urltest" } });
    await page.getByTestId("unlock-banner").waitFor();
    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: "导出报告" }).click();
    const path = await (await download).path();
    const csv = readFileSync(path!, "utf8");
    expect(csv.split("\n")[2]).toBe(`"'=HYPERLINK(""x"") ""HK""","HK","","解锁","受限","解锁","解锁","未测"`);
    await shot(page, "tools-unlock.png");
    await context.close();
  });

  it("creates, runs and deletes a job, and manages an automation profile", async () => {
    const { page, context } = await openFake({}, { path: "/tools" });
    await tab(page, "自动化");
    await page.getByPlaceholder("Profile 名称").fill("家里");
    await page.getByRole("button", { name: "新建 Profile" }).click();
    await page.getByTestId("automation-profiles").getByText("家里").waitFor();
    expect((await calls(page, "upsert_profile"))[0].args).toEqual({ input: { name: "家里", desc: "", strategy: "默认代理", dns: "系统 DNS" } });
    const trigger = page.getByPlaceholder("SSID，如 Home_Fiber");
    await trigger.fill("   ");
    expect(await page.getByRole("button", { name: "添加触发器" }).isDisabled()).toBe(true);
    await trigger.fill(" Home_Fiber ");
    await page.getByRole("button", { name: "添加触发器" }).click();
    await until(() => calls(page, "add_trigger").then((c) => c[0]?.args), (a) => a?.input?.net === "Home_Fiber", "trigger");

    await tab(page, "定时任务");
    await page.getByRole("button", { name: "定时更新订阅" }).click();
    await page.getByRole("button", { name: "新建任务" }).click();
    await page.getByTestId("job-row").waitFor();
    expect((await calls(page, "upsert_job"))[0].args.input).toEqual({ name: "定时更新订阅", when: "每 6 小时", detail: "自动拉取并合并全部订阅源", enabled: true });
    expect(await page.getByTestId("job-row").innerText()).toContain("从未");
    await page.getByRole("button", { name: "立即执行" }).click();
    await until(() => page.getByTestId("job-row").innerText(), (t) => t.includes("无订阅源可更新"), "ran");
    await shot(page, "tools-automation.png");
    await page.getByTestId("job-row").getByRole("button", { name: "删除" }).click();
    await page.getByRole("alertdialog", { name: "删除定时任务" }).getByRole("button", { name: "确认删除" }).click();
    await page.getByText("还没有定时任务。").waitFor();
    await context.close();
  });
});
