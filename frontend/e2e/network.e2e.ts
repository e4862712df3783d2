import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { OUTPUT_DIR, calls, openFake, stopAll, until, contrastOf } from "./harness";

afterAll(stopAll);

const node = (id: string, name: string) => ({ id, name, type: "vless", server: `${id}.example.net`, port: 443 });
const NODES = [node("hk1", "香港 01"), node("jp1", "东京 01"), node("us1", "洛杉矶 01")];
const STRATEGY = {
  id: "st-ai",
  name: "AI",
  kind: "selector",
  priority: 10,
  members: [
    { type: "exit", ref: "jp1" },
    { type: "exit", ref: "us1" },
  ],
  tag: "ai-tag",
  sourceTemplateId: "tpl-2",
  classifiers: [{ type: "user_rule", ref: "cls-ai" }],
  behavior: "route",
};

const lastArgs = async (page: Page, cmd: string) => (await calls(page, cmd)).at(-1)?.args;
const shot = async (page: Page, name: string) => {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  // Cards rise in on mount; the picture is of the settled screen.
  await page.waitForTimeout(700);
  await page.screenshot({ path: resolve(OUTPUT_DIR, name) });
};
const message = (page: Page) => page.getByTestId("exit-message").innerText({ timeout: 500 }).catch(() => "");

describe("network screen", () => {
  it("switches the default exit and a strategy member while connected", async () => {
    const { page, context, errors } = await openFake(
      { nodes: NODES, strategies: [STRATEGY], connectionState: "connected", settings: { selectedNodeId: "hk1" } },
      { path: "/network" },
    );
    const entries = page.getByTestId("exit-entry");
    await until(() => entries.count(), (c) => c === 2, "a strategy and the default exit");
    expect(await entries.nth(1).innerText()).toContain("全部订阅（默认出口）");
    await shot(page, "network-exits.png");

    await entries.nth(1).click();
    const editor = page.getByTestId("default-editor");
    await editor.getByRole("button", { name: "出口", exact: true }).click();
    await editor.getByRole("button", { name: "保存" }).isDisabled();
    await editor.getByTestId("node-checklist").getByText("东京 01").click();
    await editor.getByRole("button", { name: "手动" }).click();
    await editor.getByLabel("默认出口节点").selectOption("jp1");
    await editor.getByRole("button", { name: "保存" }).click();
    await until(() => message(page), (t) => t === "已保存默认出口", "saved");
    expect(await lastArgs(page, "upsert_outbound_preset")).toEqual({
      input: { id: "preset_custom_default", name: "自定义出口", mode: "select", nodeIds: ["jp1"], selectedNodeId: "jp1" },
    });
    expect(await lastArgs(page, "apply_default_preset")).toEqual({ id: "preset_custom_default" });
    await until(() => entries.nth(1).innerText(), (t) => t.includes("自定义出口（默认出口）"), "renamed entry");

    await entries.first().click();
    await page.getByTestId("member-row").filter({ hasText: "洛杉矶 01" }).getByRole("button", { name: "选中" }).click();
    await until(() => message(page), (t) => t === "已选择 洛杉矶 01 作为默认出口", "member picked");
    expect(await lastArgs(page, "select_strategy_member")).toEqual({ id: "st-ai", memberId: "us1" });
    await until(() => page.getByTestId("member-row").filter({ hasText: "洛杉矶 01" }).innerText(), (t) => t.includes("已选中"), "shown as picked");

    // A mode change sends the strategy as stored, keeping what the panel does not show.
    await page.getByTestId("exit-panel").getByRole("button", { name: "故障转移" }).click();
    await until(() => message(page), (t) => t === "已切换为 故障转移", "mode changed");
    expect((await lastArgs(page, "update_strategy")).strategy).toMatchObject({
      id: "st-ai",
      kind: "fallback",
      tag: "ai-tag",
      selectedMemberId: "us1",
      sourceTemplateId: "tpl-2",
      classifiers: [{ type: "user_rule", ref: "cls-ai" }],
      behavior: "route",
    });
    await page.getByRole("button", { name: "设为当前网络出口" }).click();
    await until(() => message(page), (t) => t === "已设为当前网络出口", "current");
    expect(await lastArgs(page, "set_current_strategy")).toEqual({ id: "st-ai", memberId: "us1" });
    await shot(page, "network-strategy.png");
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each([
    ["a host with node tests", {}, "测速已触发", false],
    ["a host without them", { test_nodes: "Command test_nodes not found" }, "此版本尚不支持节点测速", true],
  ])("tests the chosen exit on %s", async (_, failures, shown, off) => {
    const { page, context } = await openFake({ nodes: NODES, strategies: [STRATEGY], failures }, { path: "/network" });
    await page.getByTestId("exit-entry").first().click();
    const button = page.getByRole("button", { name: "测试选中出口" });
    await button.click();
    await until(() => message(page), (t) => t === shown, shown);
    expect(await lastArgs(page, "test_nodes")).toEqual({ nodeIds: ["jp1"] });
    expect(await button.isDisabled()).toBe(off);
    await context.close();
  });

  it("opens sharing only with a password and closes it whatever the fields hold", async () => {
    const conns = [
      { sourceIp: "192.168.1.30", process: "Android", host: "a.example" },
      { sourceIp: "127.0.0.5", process: "chrome" },
      { sourceIp: "::1" },
      { sourceIp: "192.168.1.31", process: "", host: "" },
    ];
    const { page, context, errors } = await openFake(
      { nodes: NODES, connectionState: "connected", connections: conns, settings: { lanSharePassword: "" } },
      { path: "/network" },
    );
    await page.getByRole("tab", { name: "局域网共享" }).click();
    const sw = page.getByRole("switch", { name: "允许局域网代理接入" });
    await sw.waitFor();
    // The warning reads in both themes (WCAG AA).
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
      expect(await contrastOf(page.getByText("仅在可信网络中开启"))).toBeGreaterThanOrEqual(4.5);
    }
    await sw.click();
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    expect(await calls(page, "update_settings")).toHaveLength(0);
    await dialog.getByRole("button", { name: "确认开启" }).click();
    await until(() => page.getByTestId("lan-message").innerText().catch(() => ""), (t) => t === "已保存，已生成访问密码", "saved with a password");
    const patch = (await lastArgs(page, "update_settings")).patch;
    expect(patch).toMatchObject({ lanShare: true, lanSharePort: 7891, lanShareAuth: true, lanShareUsername: "zephlin" });
    expect(patch.lanSharePassword).toMatch(/^[A-Za-z0-9]{16}$/);
    expect(await page.getByLabel("密码", { exact: true }).inputValue()).toBe(patch.lanSharePassword);
    // Connected, so the change reaches the kernel now.
    await until(() => calls(page, "reload_config"), (c) => c.length === 1, "re-applied");
    await until(() => page.getByTestId("lan-listen").innerText(), (t) => t.startsWith("正在监听 0.0.0.0:7891"), "listening");
    await until(() => page.getByTestId("lan-devices").locator("li").count(), (c) => c === 2, "two devices");
    expect(await page.getByTestId("lan-devices").innerText()).toContain("Android");
    expect(await page.getByTestId("lan-address").innerText()).toBe("192.168.1.20:7891");
    await shot(page, "network-lan.png");

    // A port that cannot be saved does not keep the port open.
    await page.getByLabel("局域网代理端口").fill("70000");
    expect(await page.getByRole("button", { name: "保存", exact: true }).isDisabled()).toBe(true);
    await sw.click();
    await until(() => lastArgs(page, "update_settings"), (a) => a.patch.lanShare === false, "turned off");
    expect((await lastArgs(page, "update_settings")).patch).toEqual({ lanShare: false });
    await until(() => calls(page, "reload_config"), (c) => c.length === 2, "re-applied again");
    await until(() => page.getByTestId("lan-listen").innerText(), (t) => t === "当前仅允许本机访问代理端口", "closed");
    expect(errors).toEqual([]);
    await context.close();
  });
});
