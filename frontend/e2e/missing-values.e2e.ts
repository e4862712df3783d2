// Every screen fed answers that leave fields out or send null: none may fall over, and the window's
// own title bar (its move and close) stays on every one.
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { OUTPUT_DIR, openFake, stopAll, type Seed } from "./harness";

afterAll(stopAll);

const SCREENS = ["/", "/network", "/subscriptions", "/rules", "/insights", "/tools", "/settings"];

// Records whose fields are there but null or of the wrong kind, as a host in trouble might send them.
const holey = { id: "h1", name: null, type: null, server: null, port: null, region: null, reality: null };
const HOLEY: Seed = {
  connectionState: "connected",
  nodes: [holey, { id: "h2" }],
  settings: { selectedNodeId: "h1", mixedPort: null, clashPort: null },
  strategies: [
    { id: "s1", name: null, members: ["h1", null], nodes: [null, { id: "h2" }], kind: 7, classifiers: null },
    { id: "s2", members: null, nodes: null },
  ],
  proxyGroups: { s1: "direct", "": null } as unknown as Record<string, string>,
  tests: { x: { id: "h1", name: null, latency: null, egress: { ip: null, countryCode: 3 }, entryCountryCode: 4 } },
  connections: [{ id: null, host: null, outTag: null, chains: null, upBytes: null, downBytes: "x" }, null] as object[],
  replies: {
    get_public_ip_info: { ip: 12, countryCode: null },
    get_health: { latency: null, loss: null, availability: "x" },
    get_traffic: { hasData: true, chart: { history: [null, {}], current: null }, downloadSpeed: null, idleMs: null },
    get_local_ip_addresses: [null, 5],
  },
};

const VARIANTS: [string, Seed][] = [
  ["every answer null", { answerAll: null }],
  ["every answer an empty object", { answerAll: {} }],
  ["every answer an empty list", { answerAll: [] }],
  ["connected, records with null fields", HOLEY],
];

// Each tab in turn, clicked from inside the page: no waiting for dialogs that a missing value may open.
async function visitTabs(page: Page) {
  await page.evaluate(async () => {
    for (const tab of Array.from(document.querySelectorAll<HTMLElement>("[role=tab]"))) {
      tab.click();
      await new Promise((r) => setTimeout(r, 150));
    }
  });
}

describe("screens with missing and null values", () => {
  it.each(VARIANTS)("%s: every screen and tab draws, and the title bar stays", async (label, seed) => {
    const { page, context, errors } = await openFake(seed);
    mkdirSync(OUTPUT_DIR, { recursive: true });
    const failures: string[] = [];
    for (const path of SCREENS) {
      await page.goto(new URL(path, page.url()).href);
      await page.locator("header").first().waitFor();
      await page.waitForTimeout(600);
      await visitTabs(page);
      if (await page.getByTestId("screen-error").count()) {
        await page.screenshot({ path: resolve(OUTPUT_DIR, `missing-${label.replace(/\W+/g, "-")}${path.replace(/\//g, "-")}.png`) });
        failures.push(`${path}: ${(await page.getByTestId("screen-error").innerText()).split("\n").find((l) => l.includes("is not") || l.includes("of null") || l.includes("undefined")) ?? "?"}`);
      }
      if ((await page.getByRole("button", { name: "关闭" }).count()) === 0) failures.push(`${path}: no close button`);
    }
    expect(failures).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  }, 120_000);

  it("a screen that failed to load shows the Chinese message and a way back, inside the window's chrome", async () => {
    const { page, context } = await openFake({});
    await page.route(/\/assets\/Insights-[^/]*\.js$/, (r) => r.abort());
    await page.getByRole("heading", { name: "流量转发路径" }).waitFor();
    await page.locator("nav[aria-label='导航']").first().getByRole("link", { name: "洞察" }).click();
    await page.getByTestId("screen-error").waitFor();
    expect(await page.getByTestId("screen-error").innerText()).toContain("这个页面没能显示出来");
    expect(await page.getByRole("button", { name: "关闭" }).count()).toBe(1);
    await page.screenshot({ path: resolve(OUTPUT_DIR, "screen-error.png") });
    await page.getByRole("link", { name: "返回仪表盘" }).click();
    await page.getByRole("heading", { name: "流量转发路径" }).waitFor();
    expect(await page.getByTestId("screen-error").count()).toBe(0);
    await context.close();
  });
});
