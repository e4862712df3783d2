import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { OUTPUT_DIR, calls, openFake, stopAll, until, type Seed } from "./harness";

afterAll(stopAll);

const flag = (cc: string) => [...cc.toUpperCase()].map((c) => String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65)).join("");
const node = (id: string, name: string, extra: object = {}) => ({ id, name, type: "vless", server: `${id}.example.net`, port: 443, ...extra });
const key = (n: { type: string; server: string; port: number }) => `${n.type}|${n.server}|${n.port}`;

const NODES = [
  node("hk1", `${flag("hk")} 香港 01`),
  node("jp1", `${flag("jp")} 东京 02`, { reality: { publicKey: "k", shortId: "1" } }),
  node("us1", `${flag("us")} 洛杉矶 03`),
  node("sg1", `${flag("sg")} 新加坡 04`),
];
const TESTS = {
  [key(NODES[0])]: { id: "hk1", latency: 38, jitter: 3, loss: 0, quality: 95 },
  [key(NODES[1])]: { id: "jp1", latency: 140, jitter: 22, loss: 2 },
  [key(NODES[3])]: { id: "sg1", latency: 75, jitter: 9, loss: 0.5 },
};

const rowNames = async (page: import("playwright-core").Page) =>
  (await page.getByTestId("exit-row").locator("td:first-child").allInnerTexts()).map((t) => t.replace("当前", "").trim());

describe("dashboard", () => {
  it("connects and disconnects, ignoring presses while busy", async () => {
    const { page, context } = await openFake({ nodes: NODES, settings: { selectedNodeId: "hk1" } });
    const status = page.getByTestId("connect-status");
    await until(() => status.innerText(), (t) => t === "未连接", "idle");
    await page.evaluate(() => (window as any).__fake.hold("connect"));
    const button = page.getByRole("button", { name: "连接开关" });
    await button.click();
    await until(() => status.innerText(), (t) => t === "连接中", "busy");
    await button.click({ force: true });
    expect(await calls(page, "connect")).toHaveLength(1);
    await page.evaluate(() => (window as any).__fake.release("connect"));
    await until(() => status.innerText(), (t) => t === "已连接", "connected");
    const input = (await calls(page, "connect"))[0].args.input;
    // The selected node and the settings are the host's own: nothing of them is sent.
    expect(input).toEqual({});
    await until(() => calls(page, "get_traffic"), (c) => c.length >= 1, "traffic polling");
    await until(() => calls(page, "test_nodes"), (c) => c.length === 1, "automatic node test");
    expect((await calls(page, "test_nodes"))[0].args).toEqual({ nodeIds: ["hk1", "jp1", "us1", "sg1"] });

    await button.click();
    await until(() => status.innerText(), (t) => t === "未连接", "disconnected");
    expect(await calls(page, "disconnect")).toHaveLength(1);
    await context.close();
  });

  it.each([
    ["a failed connect", { failures: { connect: "TUN 模式已开启但无权限：请以管理员身份运行" } }, "TUN 模式已开启但无权限：请以管理员身份运行"],
    ["a TUN downgrade", { settings: { tun: true }, connectResult: { connected: true, tunActive: false } }, "已连接，但 TUN 未生效：无管理员权限，已降级为系统代理模式"],
    ["a reply without connection", { connectResult: { connected: false } }, "连接失败"],
  ] as [string, Seed, string][])("shows %s in the banner", async (_, seed, banner) => {
    const { page, context } = await openFake({ nodes: NODES, ...seed });
    await page.getByRole("button", { name: "连接开关" }).click();
    await until(() => page.getByTestId("error-banner").innerText().catch(() => ""), (t) => t === banner, banner);
    await until(() => page.getByRole("button", { name: "连接开关" }).isEnabled(), (v) => v, "busy cleared");
    await context.close();
  });

  it("reports no TUN downgrade for a connection that did not ask for TUN", async () => {
    const { page, context } = await openFake({ nodes: NODES, connectResult: { connected: true, tunActive: false } });
    await page.getByRole("button", { name: "连接开关" }).click();
    await until(() => page.getByTestId("connect-status").innerText(), (t) => t === "已连接", "connected");
    await until(() => page.getByRole("button", { name: "连接开关" }).isEnabled(), (v) => v, "busy cleared");
    expect(await page.getByTestId("error-banner").count()).toBe(0);
    await context.close();
  });

  it("without any node shows the import hint and connects with no input", async () => {
    const { page, context } = await openFake({});
    await page.getByText("还没有可用的出口节点。请先在「订阅」中导入配置并选中一个节点再连接。").waitFor();
    await page.getByText("暂无实测数据。连接后自动对节点测速并在此推荐，也可到「订阅」手动选择。").waitFor();
    await page.getByText("未检测").waitFor();
    await page.getByRole("button", { name: "连接开关" }).click();
    const sent = await until(() => calls(page, "connect"), (c) => c.length === 1, "connect");
    expect(sent[0].args).toEqual({ input: {} });
    await context.close();
  });

  it("sorts the exit table by its headers", async () => {
    const { page, context } = await openFake({ nodes: NODES, tests: TESTS });
    await until(() => rowNames(page), (r) => r.length === 4 && r[0].includes("香港"), "score order");
    expect(await rowNames(page)).toEqual(["香港 01", "新加坡 04", "东京 02", "洛杉矶 03"]);
    const header = page.locator("th", { hasText: "延迟" });
    await header.click();
    expect(await header.innerText()).toContain("▼");
    expect(await rowNames(page)).toEqual(["洛杉矶 03", "东京 02", "新加坡 04", "香港 01"]);
    await header.click();
    expect(await rowNames(page)).toEqual(["香港 01", "新加坡 04", "东京 02", "洛杉矶 03"]);
    await page.locator("th", { hasText: "协议" }).click();
    // The lean rows flag reality: that node's protocol reads vless+reality and sorts after plain vless.
    expect((await rowNames(page)).at(-1)).toBe("东京 02");
    expect(await page.getByTestId("exit-row").filter({ hasText: "东京 02" }).innerText()).toContain("vless+reality");
    await context.close();
  });

  it("picks an exit with select_node when there is no exit group, and reports a failed pick", async () => {
    const { page, context } = await openFake({ nodes: NODES, tests: TESTS });
    await page.getByTestId("exit-row").filter({ hasText: "东京 02" }).click();
    const sent = await until(() => calls(page, "select_node"), (c) => c.length === 1, "select_node");
    expect(sent[0].args).toEqual({ nodeId: "jp1" });
    await page.getByTestId("exit-row").filter({ hasText: "东京 02" }).getByText("当前").waitFor();
    await page.evaluate(() => ((window as any).__fake.failures.select_node = "节点不存在"));
    await page.getByTestId("exit-row").filter({ hasText: "洛杉矶 03" }).click();
    await until(() => page.getByTestId("error-banner").innerText().catch(() => ""), (t) => t === "切换出口失败: 节点不存在", "pick failure");
    await context.close();
  });

  it("falls back to select_proxy when the group's member cannot be chosen", async () => {
    const strategies = [{ id: "s1", name: "默认出口", tag: "proxy", kind: "urltest", classifiers: [{}], nodes: NODES.slice(0, 2), nodeCount: 2, members: [] }];
    const { page, context } = await openFake({ nodes: NODES, tests: TESTS, strategies, connectionState: "connected", failures: { select_strategy_member: "策略不存在" } });
    await page.getByText("当前为「默认出口」的出口列表").waitFor();
    await page.getByTestId("exit-row").filter({ hasText: "东京 02" }).click();
    const sent = await until(() => calls(page, "select_proxy"), (c) => c.length === 1, "select_proxy");
    expect(sent[0].args).toEqual({ group: "proxy", member: NODES[1].name });
    await context.close();
  });

  it("shows the kernel's selection after a pick elsewhere, and a pick moves only its own group", async () => {
    const strategies = [
      { id: "pool", name: "默认节点", kind: "selector", nodes: NODES, nodeCount: 4, members: [{}], selectedMemberId: "hk1" },
      { id: "ai", name: "AI 服务", tag: "AI 服务", kind: "selector", classifiers: [{}], priority: 80, nodes: NODES, nodeCount: 4, members: [{}], selectedMemberId: "hk1" },
    ];
    const proxyGroups = { 默认节点: NODES[0].name, "AI 服务": NODES[0].name };
    const { page, context } = await openFake({ nodes: NODES, tests: TESTS, strategies, proxyGroups, connectionState: "connected" });
    const groups = page.getByTestId("exit-group");
    const shown = () => groups.allInnerTexts().then((t) => t.map((x) => x.replace(/\s+/g, " ")));
    await until(shown, (t) => t.length === 2 && t.every((x) => x.includes("已选中 🇭🇰 香港 01") || x.includes("已选中 香港 01")), "both on 香港");
    await page.getByTestId("exit-row").filter({ hasText: "东京 02" }).click();
    await until(() => calls(page, "select_strategy_member"), (c) => c.length === 1, "picked");
    expect((await calls(page, "select_strategy_member"))[0].args).toEqual({ id: "ai", memberId: "jp1" });
    await until(shown, (t) => t[0].includes("AI 服务") && t[0].includes("东京 02") && t[1].includes("香港 01"), "only AI moved");
    // The tray switches the default group in the kernel: the dashboard follows at its next read.
    await page.evaluate((name) => ((window as any).__fakeSeed.proxyGroups["默认节点"] = name), NODES[3].name);
    await until(shown, (t) => t[1].includes("新加坡 04") && t[0].includes("东京 02"), "tray pick shown", 12_000);
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: resolve(OUTPUT_DIR, "dashboard-groups-pick.png"), fullPage: false });
    await context.close();
  });

  it("a group the kernel runs direct shows 直连, not its stored member, and no proxy link", async () => {
    // The recommended profile's 默认节点 runs `direct` from connect while its stored pick is 香港 01.
    const strategies = [{ id: "pool", name: "默认节点", kind: "selector", nodes: NODES, nodeCount: 4, members: [{}], selectedMemberId: "hk1" }];
    const { page, context } = await openFake({ nodes: NODES, tests: TESTS, strategies, proxyGroups: { 默认节点: "direct" }, connectionState: "connected" });
    const group = page.getByTestId("exit-group");
    await until(() => group.innerText().then((t) => t.replace(/\s+/g, " ")), (t) => t.includes("已选中 直连"), "direct shown");
    expect(await group.innerText()).not.toContain("香港 01");
    expect(await page.getByTestId("route-status").innerText()).toBe("直连 · 未经代理");
    expect(await page.getByText("链路正常").count()).toBe(0);
    const steps = await page.getByTestId("route-step").allInnerTexts();
    expect(steps.find((t) => t.includes("当前出口"))).toContain("直连");
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: resolve(OUTPUT_DIR, "dashboard-group-direct.png") });
    // A pick of a node moves the kernel off direct; the dashboard follows what the kernel then reports.
    await page.evaluate((name) => ((window as any).__fakeSeed.proxyGroups["默认节点"] = name), NODES[1].name);
    await until(() => group.innerText(), (t) => t.includes("东京 02"), "node shown", 12_000);
    await until(() => page.getByTestId("route-status").innerText(), (t) => t === "链路正常", "proxy link");
    await context.close();
  });

  it("says while connected what the connection does not do: the kernel brought back with traffic held", async () => {
    const held = "内核已退出，正在重启；期间流量被阻断，不会直连";
    const { page, context } = await openFake({ nodes: NODES, tests: TESTS, connectionState: "connected", statusMessage: held });
    await until(() => page.getByTestId("status-warning").innerText().catch(() => ""), (t) => t === held, "status warning");
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: resolve(OUTPUT_DIR, "dashboard-traffic-held.png") });
    await context.close();
  });

  it("choosing another exit group shows its members and forgets the picked exit", async () => {
    const strategies = [
      { id: "s1", name: "默认出口", kind: "urltest", classifiers: [{}], priority: 1, nodes: NODES.slice(0, 2), nodeCount: 2, members: [] },
      { id: "s2", name: "流媒体", kind: "selector", nodes: NODES.slice(2), nodeCount: 2, members: [] },
    ];
    const { page, context } = await openFake({ nodes: NODES, tests: TESTS, strategies, connectionState: "connected" });
    const groups = page.getByTestId("exit-group");
    await until(() => groups.allInnerTexts(), (t) => t.length === 2, "two groups");
    expect((await groups.allInnerTexts())[0]).toContain("默认出口");
    await page.getByTestId("exit-row").filter({ hasText: "东京 02" }).click();
    await until(() => calls(page, "select_strategy_member"), (c) => c.length === 1, "member chosen");
    expect((await calls(page, "select_strategy_member"))[0].args).toEqual({ id: "s1", memberId: "jp1" });
    await groups.filter({ hasText: "流媒体" }).click();
    await page.getByText("当前为「流媒体」的出口列表").waitFor();
    expect((await rowNames(page)).sort()).toEqual(["新加坡 04", "洛杉矶 03"].sort());
    expect(await page.getByTestId("exit-row").filter({ hasText: "东京 02" }).count()).toBe(0);
    await context.close();
  });

  it("shows live traffic while connected, and the health panel as not measured without get_health", async () => {
    const mb = 1_048_576;
    const traffic = { ok: true, running: true, uploadTotal: 3 * mb, downloadTotal: 120 * mb, uploadSpeed: 125_000, downloadSpeed: 2_500_000,
      hasData: true, idleMs: 2001, chart: { history: [{ up: mb, down: 4 * mb }, { up: mb / 2, down: 2 * mb }], current: { up: mb / 4, down: mb, progress: 0.5 } } };
    const { page, context } = await openFake({ nodes: NODES, connectionState: "connected", traffic });
    await until(() => page.getByTestId("download-speed").innerText(), (t) => t === "20.0 Mbps ↓", "download speed");
    expect(await page.getByTestId("upload-speed").innerText()).toBe("1.0 Mbps ↑");
    expect(await page.getByTestId("traffic-totals").innerText()).toBe("累计 下载 120 MB · 上传 3.0 MB");
    await page.getByText("空闲 2s").waitFor();
    const health = await page.getByTestId("health-card").innerText();
    expect(health.match(/待测/g)).toHaveLength(5);
    await context.close();
  });
});

describe("node tests that say nothing", () => {
  const unreached = (id: string) => ({ id, latency: null, jitter: null, loss: null, quality: null, unknown: true, error: "测试目标不可达，无法判断节点是否可用" });
  it("counts a test that could not reach its target as unknown, not as loss", async () => {
    const tests = Object.fromEntries(NODES.map((n) => [key(n), unreached(n.id)]));
    const { page, context } = await openFake({
      nodes: NODES, tests, connectionState: "connected", settings: { selectedNodeId: "hk1" },
      replies: { get_health: { ok: true, latency: null, jitter: null, loss: null, availability: null, unknown: true, tag: null } },
    });
    await page.getByTestId("health-unknown").waitFor();
    const health = await page.getByTestId("health-card").innerText();
    expect(health).toContain("测试目标不可达，无法判断节点是否可用");
    expect(health).not.toContain("0%");
    expect(health.match(/未知/g)).toHaveLength(2);
    expect(await page.getByTestId("route-status").innerText()).toBe("链路正常");
    expect(await page.getByTestId("dead-exit").count()).toBe(0);
    await until(() => page.getByTestId("exit-row").first().innerText(), (t) => t.includes("未知"), "loss column");
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: resolve(OUTPUT_DIR, "dashboard-unknown.png"), fullPage: true });
    await context.close();
  });

  it("warns about a selected exit that failed its test", async () => {
    const tests = { ...TESTS, [key(NODES[0])]: { id: "hk1", latency: null, jitter: null, loss: 100, quality: 0 } };
    const { page, context } = await openFake({ nodes: NODES, tests, connectionState: "connected", settings: { selectedNodeId: "hk1" } });
    await until(() => page.getByTestId("dead-exit").innerText().catch(() => ""), (t) => t.includes("测速不通"), "dead exit warning");
    expect(await page.getByTestId("route-status").innerText()).toBe("链路异常");
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: resolve(OUTPUT_DIR, "dashboard-dead-exit.png"), fullPage: true });
    await context.close();
  });
});

describe("a long node list", () => {
  it("keeps only the rows in view and centres the current exit when asked", async () => {
    const nodes = Array.from({ length: 25_000 }, (_, i) => node(`n${i}`, `节点 ${i}`));
    const strategies = [{ id: "all", name: "全部", kind: "selector", nodes, nodeCount: nodes.length, members: [], selectedMemberId: "n20000" }];
    const { page, context } = await openFake({ nodes, strategies, connectionState: "connected" });
    await page.getByText("当前为「全部」的出口列表").waitFor();
    const rendered = await page.getByTestId("exit-row").count();
    expect(rendered).toBeGreaterThan(0);
    expect(rendered).toBeLessThanOrEqual(Math.ceil(320 / 44) + 2 * 8 + 1);
    await page.getByTitle("点击定位到列表中的当前出口").click();
    const row = page.locator("#node-row-n20000");
    await row.waitFor();
    const [box, target] = await Promise.all([page.getByTestId("exit-table-box").boundingBox(), row.boundingBox()]);
    const middle = box!.y + box!.height / 2;
    expect(Math.abs(target!.y + target!.height / 2 - middle)).toBeLessThan(44);
    await context.close();
  });
});

describe("screenshots", () => {
  it.each(["dark", "light"])("dashboard in the %s theme", async (theme) => {
    mkdirSync(OUTPUT_DIR, { recursive: true });
    const mb = 1_048_576;
    const history = Array.from({ length: 14 }, (_, i) => ({ up: ((i * 37) % 11) * mb * 0.2, down: ((i * 53) % 13) * mb * 0.5 }));
    const connections = [{ outTag: NODES[0].name, upBytes: 2 * mb, downBytes: 40 * mb }, { out: NODES[0].name, upBytes: mb, downBytes: 9 * mb }];
    const { page, context, errors } = await openFake(
      {
        nodes: NODES, tests: TESTS, connectionState: "connected", connections, settings: { selectedNodeId: "hk1" },
        rules: [{ source: "内置" }, { source: "内置" }, { source: "用户自定义" }, { source: "嗅探" }],
        traffic: { ok: true, running: true, uploadTotal: 12 * mb, downloadTotal: 380 * mb, uploadSpeed: 180_000, downloadSpeed: 3_100_000,
          hasData: true, chart: { history, current: { up: mb, down: 3 * mb, progress: 0.4 } } },
      },
      { theme },
    );
    await page.getByTestId("download-speed").getByText("24.8 Mbps ↓").waitFor();
    await page.evaluate(() => document.getAnimations().forEach((a) => { if (a.effect?.getComputedTiming().endTime !== Infinity) a.finish(); }));
    await page.screenshot({ path: resolve(OUTPUT_DIR, `dashboard-${theme}.png`), fullPage: false });
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(theme === "dark");
    expect(errors).toEqual([]);
    await context.close();
  });
});
