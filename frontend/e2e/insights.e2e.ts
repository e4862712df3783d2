import { afterAll, describe, expect, it } from "vitest";
import { join } from "node:path";
import { mkdirSync } from "node:fs";
import type { Page } from "playwright-core";
import { OUTPUT_DIR, calls, openFake, stopAll, until } from "./harness";

afterAll(stopAll);

const shot = async (page: Page, name: string) => {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  await page.waitForTimeout(600); // rows and bars enter late
  await page.screenshot({ path: join(OUTPUT_DIR, name), fullPage: true });
};
const tab = (page: Page, name: string) => page.getByRole("tab", { name, exact: true }).click();
const MB = 1024 * 1024;

const insights = {
  ok: true,
  connected: true,
  todayTotal: 300 * MB,
  todayByAction: { proxy: 200 * MB, direct: 90 * MB, block: 10 * MB },
  todayBlocked: 7,
  proxyRatio: 67,
  topDomains: [
    { name: "video.example.com", up: 2 * MB, down: 120 * MB },
    { name: "api.example.org", up: 1 * MB, down: 30 * MB },
  ],
  topExits: [{ name: "🇯🇵 东京 01", up: 3 * MB, down: 150 * MB }, { name: "direct", up: 1 * MB, down: 90 * MB }],
  range: { total24h: 300 * MB, total7d: 2048 * MB, total30d: 9216 * MB },
  daily: [
    { date: "Mon Dec 14 2026", totalBytes: 100 * MB, proxy: 0, direct: 0, block: 0 },
    { date: "Sat Dec 19 2026", totalBytes: 300 * MB, proxy: 0, direct: 0, block: 0 },
  ],
  latency: {
    curve24h: Array.from({ length: 24 }, (_, i) => 40 + (i % 6) * 10),
    jitter24h: Array(24).fill(3),
    avg: 62, p95: 95, min: 40, jitter: 3,
    days: [
      { date: "Fri Dec 18 2026", avg: 60, lossPct: 0.3, switches: 1 },
      { date: "Sat Dec 19 2026", avg: 70, lossPct: 1.5, switches: 0 },
    ],
  },
  status: "on",
};

const conn = (id: string, host: string, down: number, extra: object = {}) => ({
  id, host, proto: "tcp", inboundType: "MixedIn", rule: "rule_set=geosite_cn => route(direct)", rulePayload: "", out: "direct",
  chains: ["direct"], upBytes: 100, downBytes: down, up: "100 B", down: `${down} B`, classifier: "", behavior: "", strategy: "", ...extra,
});

describe("insights screen", () => {
  it("shows the summary, and the period switch changes the total it labels", async () => {
    const { page, context, errors } = await openFake(
      { insights, connectionState: "connected", settings: { mixedPort: 39833 } },
      { path: "/insights" },
    );
    await until(() => page.getByTestId("insights-metrics").innerText(), (t) => t.includes("300 MB") && t.includes("200 MB") && t.includes("7"), "metrics");
    await tab(page, "流量排行");
    await until(() => page.getByTestId("top-domains").innerText(), (t) => t.includes("video.example.com") && t.includes("↓ 120 MB"), "ranking");
    // The port the system proxy really points at.
    await until(() => page.locator("main").innerText(), (t) => t.includes("当前走系统代理（127.0.0.1:39833）"), "real port");
    expect(await page.getByTestId("period-total").innerText()).toBe("今日流量 300 MB");
    await page.getByRole("button", { name: "7 天", exact: true }).click();
    expect(await page.getByTestId("period-total").innerText()).toBe("7 天流量 2.0 GB");
    await page.getByRole("button", { name: "30 天", exact: true }).click();
    expect(await page.getByTestId("period-total").innerText()).toBe("30 天流量 9.0 GB");
    await shot(page, "insights-ranking.png");

    await tab(page, "流量归属");
    await until(() => page.getByTestId("week-total").innerText(), (t) => t === "本周流量 400 MB", "week");
    await page.getByRole("button", { name: "清除统计" }).click();
    const dialog = page.getByRole("alertdialog", { name: "清除统计" });
    await dialog.getByRole("button", { name: "取消" }).click();
    expect(await calls(page, "clear_insights")).toEqual([]);
    page.once("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "清除统计" }).click();
    await dialog.getByRole("button", { name: "清除" }).click();
    await until(() => calls(page, "clear_insights").then((c) => c.length), (n) => n === 1, "cleared");
    await shot(page, "insights-attribution.png");

    await tab(page, "延迟与稳定性");
    await until(() => page.getByTestId("stability").innerText(), (t) => t.includes("99.7%") && t.includes("98.5%") && t.includes("2026年12月19日") && !t.includes("Dec"), "stability");
    await shot(page, "insights-latency.png");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("merges live connections by host, filters them, and turns inspection off on leaving", async () => {
    const connections = [
      conn("c1", "a.example", 2000),
      conn("c2", "a.example", 3000),
      conn("c3", "b.example", 500, { rule: "final", out: "🇯🇵 东京 01", chains: ["🇯🇵 东京 01", "tplgrp_x_Auto"] }),
    ];
    const logs = [
      { at: "2026-12-19T02:00:00Z", message: "inbound/mixed[mixed-in]: tcp server started" },
      { at: "2026-12-19T02:00:01Z", message: "dial tcp 1.2.3.4:443: i/o timeout" },
    ];
    const { page, context } = await openFake({ connections, logs, connectionState: "connected" }, { path: "/insights" });
    await until(() => page.getByTestId("connection-row").count(), (n) => n === 2, "two hosts");
    const first = await page.getByTestId("connection-row").first().innerText();
    expect(first).toContain("a.example");
    expect(first).toContain("×2");
    expect(first).toContain("国内域名");
    expect(first).toContain("4.9 KB");
    // At 1280 px the last column is in view, not cut off behind a sideways scroll.
    const frame = await page.getByTestId("connections-table").locator("..").boundingBox();
    const last = await page.getByTestId("connection-row").first().locator(":scope > span").last().boundingBox();
    expect(last!.x + last!.width).toBeLessThanOrEqual(frame!.x + frame!.width);
    await page.getByRole("button", { name: "代理", exact: true }).click();
    await until(() => page.getByTestId("connection-row").count(), (n) => n === 1, "proxy only");
    expect(await page.getByTestId("connection-row").first().innerText()).toContain("Auto");
    await page.getByRole("button", { name: /拦截统计/ }).click();
    await page.getByText("ads.example:443").waitFor();
    await shot(page, "insights-connections.png");
    await tab(page, "内核日志");
    await until(() => calls(page, "set_block_inspect").then((c) => c.map((x) => x.args.enabled)), (v) => v.join() === "true,false", "off again");
    await until(() => page.getByTestId("log-list").innerText(), (t) => t.includes("i/o timeout"), "log");
    await page.getByRole("button", { name: "错误", exact: true }).click();
    await until(() => page.getByTestId("log-list").innerText(), (t) => !t.includes("server started") && t.includes("i/o timeout"), "errors only");
    await shot(page, "insights-log.png");
    await context.close();
  });
});
