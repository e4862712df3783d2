import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { OUTPUT_DIR, openFake, stopAll, until } from "./harness";

afterAll(stopAll);

// The stored picks say 香港 01 everywhere; the kernel runs the AI group direct and the pool on 东京 01.
const node = (id: string, name: string) => ({ id, name, type: "vless", server: `${id}.example.net`, port: 443, region: "香港" });
const NODES = [node("hk1", "香港 01"), node("jp1", "东京 01")];
const STRATEGY = {
  id: "st-ai",
  name: "AI",
  kind: "selector",
  priority: 10,
  members: [
    { type: "exit", ref: "hk1" },
    { type: "exit", ref: "jp1" },
  ],
  selectedMemberId: "hk1",
  tag: "ai-tag",
  classifiers: [{ type: "user_rule", ref: "cls-ai" }],
  behavior: "route",
};
const POOL = { id: "preset_hk", name: "香港池", mode: "select", nodeIds: ["hk1", "jp1"], selectedNodeId: "hk1" };
const seed = (connected: boolean) => ({
  nodes: NODES,
  strategies: [STRATEGY],
  presets: [POOL],
  settings: { selectedNodeId: "hk1", defaultPresetId: "preset_hk" },
  proxyGroups: { "ai-tag": "direct", "default-pool": "东京 01" },
  connectionState: connected ? "connected" : "disconnected",
});
const text = (page: Page, id: string) =>
  page
    .getByTestId(id)
    .allInnerTexts()
    .then((t) => t.map((x) => x.replace(/\s+/g, " ").trim()));
const shot = async (page: Page, name: string) => {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  await page.waitForTimeout(700);
  await page.screenshot({ path: resolve(OUTPUT_DIR, name) });
};

describe("the groups' picks as the kernel reports them", () => {
  it("the rules screen's strategies and pools show what the kernel runs, direct as 直连", async () => {
    const { page, context, errors } = await openFake(seed(true), { path: "/rules" });
    await until(() => text(page, "pool-now"), (t) => t.length === 1 && t[0] === "内核当前出口：东京 01", "the pool's kernel pick");
    await page.getByRole("tab", { name: "流策略", exact: true }).click();
    await until(() => text(page, "strategy-now"), (t) => t.length === 1 && t[0] === "→ 直连", "the group runs direct");
    await page.getByTestId("strategy-row").click();
    await until(() => text(page, "strategy-detail-now"), (t) => t[0] === "内核当前出口：直连", "detail");
    await shot(page, "rules-strategy-kernel-pick.png");
    // A pick from the tray moves the kernel; the screen follows at its next read.
    await page.evaluate(() => ((window as any).__fakeSeed.proxyGroups["ai-tag"] = "东京 01"));
    await until(() => text(page, "strategy-now"), (t) => t[0] === "→ 东京 01", "tray pick shown", 12_000);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("the network screen shows the kernel's exit of each group and marks no member when it runs direct", async () => {
    const { page, context, errors } = await openFake(seed(true), { path: "/network" });
    const entries = page.getByTestId("exit-entry");
    await until(() => entries.count(), (c) => c === 2, "the strategy and the default exit");
    await until(() => entries.allInnerTexts(), (t) => t[0].includes("直连") && !t[0].includes("香港 01") && t[1].includes("东京 01"), "kernel picks");
    await entries.first().click();
    await until(() => text(page, "exit-now"), (t) => t[0] === "直连", "detail says direct");
    const rows = await page.getByTestId("member-row").allInnerTexts();
    expect(rows.filter((r) => r.includes("已选中"))).toEqual([]);
    await shot(page, "network-kernel-pick.png");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("disconnected, the stored picks are shown: no kernel says otherwise", async () => {
    const { page, context } = await openFake(seed(false), { path: "/network" });
    const entries = page.getByTestId("exit-entry");
    await until(() => entries.allInnerTexts(), (t) => t.length === 2 && t[0].includes("香港 01"), "stored pick");
    expect(await page.getByTestId("pool-now").count()).toBe(0);
    await context.close();
  });
});
