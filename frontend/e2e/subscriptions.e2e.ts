import { mkdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { OUTPUT_DIR, calls, contrastOf, fakeScript, openFake, stopAll, until, type Seed } from "./harness";

afterAll(stopAll);

const SUBS = fakeScript("fake-subscriptions.js");
const open = (seed: Seed, opts: Parameters<typeof openFake>[1] = {}) =>
  openFake(seed, { path: "/subscriptions", scripts: [SUBS], ...opts });

const node = (id: string, name: string, importId: string, extra: object = {}) => ({
  id, name, type: "vless", server: `${id}.example.net`, port: 443, importId, region: "日本", ...extra,
});
const NODES = [
  node("a1", "东京 01", "sub_a"),
  node("a2", "大阪 02", "sub_a", { region: "日本", type: "trojan" }),
  node("b1", "香港 01", "sub_b", { region: "香港", reality: { publicKey: "k" } }),
];
const SOURCES = [
  { id: "sub_a", name: "机场 A", url: "https://a.example/sub", lastStatus: "ok", lastUpdate: "2026-12-18T10:00:00Z", autoUpdate: "24h", updateChannel: "proxy", nodeCount: 2,
    planInfo: { items: ["总流量 40 GB", "剩余 30 GB"], used: "10 GB", remaining: "30 GB", expire: "2027-01-01" } },
  { id: "sub_b", name: "机场 B", url: "https://b.example/sub", lastStatus: "error: HTTP 502", nodeCount: 1 },
];
const TEMPLATES = [{ id: "tpl_a", name: "A 的路由", sourceSubscriptionId: "sub_a" }];

const status = (page: Page) => page.getByTestId("sub-status").innerText().catch(() => "");
const waitText = (read: () => Promise<string>, want: string | RegExp, what = String(want)) =>
  until(read, (t) => (typeof want === "string" ? t === want : want.test(t)), what);
const tab = (page: Page, name: string) => page.getByRole("tab", { name }).click();
const card = (page: Page, id: string) => page.locator(`[data-record="${id}"]`);

describe("subscription list", () => {
  it("shows the records with their plan usage, and sorts an opened record's table", async () => {
    const tests = { "vless|a1.example.net|443": { entryLatency: 90, jitter: 4, loss: 0, testedAt: "2026-12-19T01:02:03Z", entryCountry: "日本", entryOrg: "AS1" } ,
      "trojan|a2.example.net|443": { entryLatency: null, loss: 100 } };
    const { page, context, errors } = await open({ nodes: NODES, sources: SOURCES, tests, settings: { selectedNodeId: "a2" } });
    const metrics = page.getByTestId("sub-metrics");
    await waitText(() => metrics.innerText(), /出口数量\s*3\s*区域分组\s*2\s*节点种类\s*2/);
    const a = card(page, "sub_a");
    await waitText(() => a.getByTestId("plan-usage").innerText(), /已用 10 GB \/ 40\.0 GB · 25\.0%\s*剩余 30 GB\s*到期 2027-01-01/);
    expect(await card(page, "sub_b").getByTestId("plan-usage").innerText()).toMatch(/机场未提供用量\s*（—）/);
    await a.getByRole("button", { name: "机场 A" }).click();
    const rows = a.getByTestId("sub-node-row");
    await until(() => rows.count(), (n) => n === 2, "two rows");
    expect(await rows.allInnerTexts()).toEqual([expect.stringMatching(/^大阪 02\s*当前出口\s*trojan.*超时/s), expect.stringMatching(/^东京 01.*90 ms\s*4 ms/s)]);
    expect(await rows.first().getAttribute("title")).toBe("当前出口");
    expect(await rows.nth(1).innerText()).toContain("日本 · AS1");
    await a.locator("th", { hasText: "直连延迟" }).click();
    expect(await a.locator("th", { hasText: "直连延迟" }).innerText()).toBe("直连延迟 ↑");
    expect((await rows.allInnerTexts())[0]).toMatch(/^东京 01/);
    await card(page, "sub_b").getByRole("button", { name: "机场 B" }).click();
    expect(await card(page, "sub_b").getByTestId("sub-node-row").innerText()).toContain("vless+reality");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("tests every node once, ignoring a second request while it runs", async () => {
    const { page, context } = await open({ nodes: NODES, sources: SOURCES });
    await page.evaluate(() => (window as any).__fake.hold("test_nodes"));
    await page.getByRole("button", { name: "全部测速" }).click();
    await page.getByRole("button", { name: "测速中…" }).first().waitFor();
    await card(page, "sub_a").getByRole("button", { name: "机场 A" }).click();
    await until(() => card(page, "sub_a").getByTestId("entry-latency").allInnerTexts(), (t) => t.length === 2 && t.every((x) => x === "测速中…"), "pending rows");
    expect(await card(page, "sub_b").getByRole("button", { name: "测速" }).isDisabled()).toBe(true);
    await card(page, "sub_b").getByRole("button", { name: "测速" }).click({ force: true });
    await page.evaluate(() => (window as any).__fake.release("test_nodes"));
    await page.getByRole("button", { name: "全部测速" }).waitFor();
    const sent = await calls(page, "test_nodes");
    expect(sent.map((c) => c.args)).toEqual([{ nodeIds: ["a1", "a2", "b1"] }]);
    await context.close();
  });

  it("asks before clearing everything, and clears only on confirm", async () => {
    const { page, context } = await open({ nodes: NODES, sources: SOURCES });
    await page.getByRole("button", { name: "清空全部" }).click();
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.innerText()).toContain("确定清空全部 3 个节点吗？");
    await dialog.getByRole("button", { name: "取消" }).click();
    expect(await calls(page, "clear_all_nodes")).toHaveLength(0);
    await page.getByRole("button", { name: "清空全部" }).click();
    await dialog.getByRole("button", { name: "确认删除" }).click();
    await waitText(() => status(page), "已清空 3 个节点，可重新导入");
    expect(await page.getByRole("tab", { name: "添加配置" }).getAttribute("aria-selected")).toBe("true");
    expect(await page.getByRole("button", { name: "清空全部" }).count()).toBe(0);
    await context.close();
  });

  it("remembers the answer given when the template prompt is switched off", async () => {
    const templates = [...TEMPLATES, { id: "tpl_b", name: "B 的路由", ruleLayers: { sourceSubscriptionName: "机场 B" } }];
    const { page, context } = await open({ nodes: NODES, sources: SOURCES, templates });
    const del = async (id: string) => {
      await card(page, id).getByRole("button", { name: "删除记录" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "确认删除" }).click();
    };
    await del("sub_a");
    const prompt = page.getByTestId("strategy-prompt");
    expect(await prompt.innerText()).toContain("（A 的路由）");
    await prompt.getByLabel("不再提示（可在设置中恢复）").check();
    await prompt.getByRole("button", { name: "仅删除节点" }).click();
    await waitText(() => status(page), "已删除记录「机场 A」及 2 个节点");
    expect((await calls(page, "delete_import_record"))[0].args).toEqual({ id: "sub_a", deleteTemplate: false });
    expect((await calls(page, "update_settings"))[0].args.patch).toEqual({ templateDeletePrompt: false, templateDeleteChoice: "nodes" });
    // No prompt now, also once the tab has been left and opened again, and the templates stay as chosen.
    await tab(page, "添加配置");
    await tab(page, "订阅列表");
    await del("sub_b");
    await waitText(() => status(page), /^已删除记录「机场 B」/);
    expect(await prompt.count()).toBe(0);
    expect((await calls(page, "delete_import_record"))[1].args).toEqual({ id: "sub_b", deleteTemplate: false });
    await context.close();
  });

  it("with the prompt already off, deletes linked templates unless the stored answer keeps them", async () => {
    for (const [settings, want] of [[{ templateDeletePrompt: false }, true], [{ templateDeletePrompt: false, templateDeleteChoice: "nodes" }, false]] as const) {
      const { page, context } = await open({ nodes: NODES, sources: SOURCES, templates: TEMPLATES, settings });
      await card(page, "sub_a").getByRole("button", { name: "删除记录" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "确认删除" }).click();
      const sent = await until(() => calls(page, "delete_import_record"), (c) => c.length === 1, "delete");
      expect(sent[0].args.deleteTemplate).toBe(want);
      await context.close();
    }
  });

  it("deletes a single node and refreshes a record's plan", async () => {
    const { page, context } = await open({ nodes: NODES, sources: SOURCES });
    const a = card(page, "sub_a");
    await a.getByRole("button", { name: "机场 A" }).click();
    const row = a.getByTestId("sub-node-row").filter({ hasText: "东京 01" });
    await row.hover();
    await row.getByRole("button", { name: "删除" }).click();
    await waitText(() => status(page), "已删除节点「东京 01」");
    await until(() => a.getByTestId("sub-node-row").count(), (n) => n === 1, "one row left");
    await a.getByRole("button", { name: "刷新套餐" }).click();
    await waitText(() => status(page), "已刷新「机场 A」的订阅内容");
    expect((await calls(page, "update_subscription_source"))[0].args).toEqual({ input: { id: "sub_a" } });
    await context.close();
  });

  it("without nodes shows the empty list and no test or clear button", async () => {
    const { page, context } = await open({});
    await page.getByText('还没有已导入的节点。点击右上角"添加配置"或进入"添加配置"标签页添加。').waitFor();
    expect(await page.getByRole("button", { name: "全部测速" }).count()).toBe(0);
    expect(await page.getByRole("button", { name: "清空全部" }).count()).toBe(0);
    expect(await page.getByTestId("sub-metrics").innerText()).toMatch(/出口数量\s*0\s*区域分组\s*0\s*节点种类\s*0/);
    await page.getByRole("button", { name: "前往导入" }).click();
    await page.getByPlaceholder("填入订阅链接(https://开头)，程序自动远程拉取配置").waitFor();
    await context.close();
  });
});

describe("import tab", () => {
  const LINKS = "trojan://pw@x.example:443#X1\ntrojan://pw@y.example:443#Y1";
  const importMessage = (page: Page) => page.getByTestId("import-message").innerText().catch(() => "");

  it("imports an address with the chosen period and channel, the address winning over pasted text", async () => {
    const { page, context } = await open({ fetched: { links: LINKS, warnings: ["跳过 1 行"] } });
    await tab(page, "添加配置");
    await page.getByPlaceholder("命名（可选，用于在订阅源管理中区分）").fill(" 我的机场 ");
    await page.getByPlaceholder("填入订阅链接(https://开头)，程序自动远程拉取配置").fill(" https://sub.example/s?token=t ");
    await page.getByPlaceholder("粘贴完整配置文本、批量节点链接（ss:// vmess://...）").fill("ss://ignored@z.example:1#Z");
    await page.getByRole("button", { name: "每 12 小时" }).click();
    await page.getByRole("button", { name: "通过本地代理" }).click();
    await page.getByRole("button", { name: "开始导入" }).click();
    await waitText(() => importMessage(page), "已导入 2 个节点，1 条警告 · 自动更新：每 12 小时 · 通道：通过本地代理");
    // Readable in both themes (WCAG AA).
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
      expect(await contrastOf(page.getByTestId("import-message")), theme).toBeGreaterThanOrEqual(4.5);
    }
    expect((await calls(page, "fetch_subscription"))[0].args.input).toEqual({
      url: "https://sub.example/s?token=t", name: "我的机场", source: "远程订阅", autoUpdate: "12h", updateChannel: "proxy", importStrategy: false,
    });
    expect(await calls(page, "parse_subscription_text")).toHaveLength(0);
    expect(await calls(page, "fetch_subscription_url")).toHaveLength(0);
    const box = page.getByTestId("source-box");
    await waitText(() => box.innerText(), /我的机场[\s\S]*正常[\s\S]*自动更新：每 12 小时[\s\S]*通道：通过本地代理/);
    expect(await page.getByTestId("saved-count").innerText()).toBe("2");
    await context.close();
  });

  it("says how many nodes were new and how many merged, and counts what the list holds", async () => {
    const links = "trojan://pw@a.example:443#A\ntrojan://pw@a.example:443#A2\ntrojan://pw@b.example:443#B\n";
    const { page, context } = await open({ nodes: NODES, sources: SOURCES, fetched: { links } });
    await tab(page, "添加配置");
    await page.getByPlaceholder("填入订阅链接(https://开头)，程序自动远程拉取配置").fill("https://sub.example/dup");
    await page.getByRole("button", { name: "开始导入" }).click();
    await waitText(() => importMessage(page), /^已导入 2 个新节点，1 个与已有节点重复已合并/);
    await waitText(() => page.getByTestId("saved-count").innerText(), String(NODES.length + 2));
    await waitText(() => page.getByTestId("source-box").filter({ hasText: "sub.example/dup" }).innerText(), /节点：2/);
    // The newest snapshot was taken before the import: it is not called the list of now.
    await tab(page, "版本历史");
    await waitText(() => page.getByTestId("history-live").innerText(), `当前节点列表：${NODES.length + 2} 节点`);
    const newest = page.getByTestId("snapshot-row").first();
    expect(await newest.innerText()).toContain(`${NODES.length} 节点`);
    expect(await newest.innerText()).toContain("变更前");
    expect(await newest.innerText()).not.toContain("当前");
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: resolve(OUTPUT_DIR, "subscriptions-import-merged.png"), fullPage: true });
    await context.close();
  });

  it("offers the routing of a subscription that has it, and the remembered answer applies later", async () => {
    const { page, context } = await open({ fetched: { links: LINKS, hasStrategy: true } });
    await tab(page, "添加配置");
    const address = page.getByPlaceholder("填入订阅链接(https://开头)，程序自动远程拉取配置");
    await address.fill("https://sub.example/s");
    await page.getByRole("button", { name: "开始导入" }).click();
    const prompt = page.getByTestId("strategy-prompt");
    await prompt.waitFor();
    await prompt.getByLabel("不再提示（可在设置中恢复）").check();
    await prompt.getByRole("button", { name: "导入节点和路由模板" }).click();
    await waitText(() => importMessage(page), "策略导入完成 · 模板：机场模板");
    const sent = await calls(page, "fetch_subscription");
    expect(sent[1].args.input).toEqual({ url: "https://sub.example/s", importStrategy: true, source: "远程订阅", autoUpdate: "off", updateChannel: "direct", dontAskAgain: true });
    expect((await calls(page, "update_settings")).map((c) => c.args.patch)).toEqual([{ strategyImportChoice: "all" }]);
    // Next import: no prompt, and the routing comes along as the user asked.
    await page.getByRole("button", { name: "开始导入" }).click();
    await until(() => calls(page, "fetch_subscription"), (c) => c.length === 3, "third fetch");
    await waitText(() => importMessage(page), /^已导入 2 个节点/);
    expect((await calls(page, "fetch_subscription"))[2].args.input.importStrategy).toBe(true);
    expect(await prompt.count()).toBe(0);
    await context.close();
  });

  it("imports only nodes when asked, and a darkened-area click closes the prompt", async () => {
    const { page, context } = await open({ fetched: { links: LINKS, hasStrategy: true } });
    await tab(page, "添加配置");
    await page.getByPlaceholder("填入订阅链接(https://开头)，程序自动远程拉取配置").fill("https://sub.example/s");
    await page.getByRole("button", { name: "开始导入" }).click();
    const prompt = page.getByTestId("strategy-prompt");
    await prompt.waitFor();
    await prompt.click({ position: { x: 5, y: 5 } });
    await until(() => prompt.count(), (n) => n === 0, "closed");
    await page.getByRole("button", { name: "开始导入" }).click();
    await prompt.getByLabel("不再提示（可在设置中恢复）").check();
    await prompt.getByRole("button", { name: "仅导入节点（推荐）" }).click();
    expect((await until(() => calls(page, "update_settings"), (c) => c.length === 1, "settings"))[0].args.patch).toEqual({
      strategyImportPrompt: false, strategyImportChoice: "nodes",
    });
    expect((await calls(page, "fetch_subscription")).every((c) => c.args.input.importStrategy === false)).toBe(true);
    await context.close();
  });

  it("imports pasted text without the prompt, and a file read in the page", async () => {
    const { page, context } = await open({});
    await tab(page, "添加配置");
    await page.getByRole("button", { name: "开始导入" }).click();
    await waitText(() => importMessage(page), "请先填写订阅地址，或粘贴配置内容");
    await page.getByPlaceholder("粘贴完整配置文本、批量节点链接（ss:// vmess://...）").fill(LINKS + "\nproxy-groups: []");
    await page.getByRole("button", { name: "开始导入" }).click();
    await waitText(() => importMessage(page), "已导入 2 个节点");
    expect((await calls(page, "parse_subscription_text"))[0].args).toEqual({ text: LINKS + "\nproxy-groups: []", importStrategy: false });
    expect(await page.getByTestId("strategy-prompt").count()).toBe(0);

    await page.getByRole("button", { name: "本地文件" }).click();
    await page.getByTestId("import-file").setInputFiles({ name: "nodes.txt", mimeType: "text/plain", buffer: Buffer.from("ss://p@f.example:8388#F") });
    await page.getByText("已加载内容（23 字符）").waitFor();
    await page.getByRole("button", { name: "开始导入" }).click();
    await waitText(() => importMessage(page), "已导入 1 个节点");
    expect((await calls(page, "parse_subscription_text"))[1].args.text).toBe("ss://p@f.example:8388#F");
    await context.close();
  });

  it("removes a source with what it brought in, or alone", async () => {
    const { page, context } = await open({ nodes: NODES, sources: SOURCES, templates: TEMPLATES });
    await tab(page, "添加配置");
    const box = page.getByTestId("source-box").filter({ hasText: "机场 A" });
    await box.getByRole("button", { name: "移除记录" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确认删除" }).click();
    const cascade = page.getByRole("alertdialog", { name: "删除订阅源及关联数据" });
    expect(await cascade.innerText()).toMatch(/导入的节点 2 个[\s\S]*路由模板 1 个 （A 的路由）/);
    await cascade.getByLabel(/导入的节点/).uncheck();
    await cascade.getByRole("button", { name: "删除所选" }).click();
    await waitText(() => importMessage(page), "已删除订阅源记录（同时删除 1 个关联模板）");
    expect((await calls(page, "delete_subscription_source"))[0].args).toEqual({ id: "sub_a", deleteTemplate: true, deleteNodes: false });
    await until(() => page.getByTestId("source-box").count(), (n) => n === 1, "one source left");

    const b = page.getByTestId("source-box").filter({ hasText: "机场 B" });
    expect(await b.innerText()).toMatch(/失败[\s\S]*上次更新：从未[\s\S]*error: HTTP 502/);
    await b.getByRole("button", { name: "移除记录" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确认删除" }).click();
    await page.getByRole("alertdialog", { name: "删除订阅源及关联数据" }).getByRole("button", { name: "仅删订阅源" }).click();
    await waitText(() => importMessage(page), "已删除订阅源记录（导入节点与路由模板已保留）");
    expect((await calls(page, "delete_subscription_source"))[1].args).toEqual({ id: "sub_b", deleteTemplate: false, deleteNodes: false });
    await context.close();
  });
});

describe("manual exit editor", () => {
  const openEditor = async (seed: Seed = {}) => {
    const f = await open(seed);
    await tab(f.page, "添加配置");
    await f.page.getByRole("button", { name: "手动添加" }).click();
    await f.page.getByTestId("editor-title").waitFor();
    return f;
  };
  const message = (page: Page) => page.getByTestId("editor-message").innerText().catch(() => "");

  // protocol, its default port placeholder field label, one distinctive field and what the record holds
  const table: [string, string, string, string, object][] = [
    ["vless", "端口", "UUID", "u-1", { uuid: "u-1" }],
    ["vmess", "端口", "UUID", "u-2", { uuid: "u-2" }],
    ["trojan", "端口", "Password", "pw", { password: "pw" }],
    ["shadowsocks", "端口", "密码", "pw", { password: "pw" }],
    ["anytls", "端口", "Password", "pw", { password: "pw", extra: { padding_scheme: "random" } }],
    ["shadowtls", "端口", "Server Name", "s.example", { extra: { tls: { server_name: "s.example" } } }],
    ["naive", "端口", "Username", "me", { extra: { username: "me", quic: true, h2: true } }],
    ["hysteria2", "端口 / 端口范围", "上传带宽", "50 Mbps", { extra: { up_mbps: 50 } }],
    ["hysteria", "端口 / 端口范围", "认证", "a", { extra: { auth: "a" } }],
    ["tuic", "端口", "UUID", "u-3", { uuid: "u-3" }],
    ["socks", "端口", "Username", "me", { extra: { username: "me", udp: true } }],
    ["http", "端口", "Username", "me", { extra: { username: "me" } }],
    ["wireguard", "端口", "Peer Public Key", "pk", { extra: { peer_public_key: "pk" } }],
    ["ssh", "端口", "Username", "root", { extra: { username: "root", known_hosts: true } }],
    ["tor", "SOCKS5 Endpoint · Port", "Bridge 配置", "obfs4 x", { extra: { bridge_line: "obfs4 x" } }],
    ["snell", "端口", "PSK", "k", { extra: { pre_shared_key: "k" } }],
  ];

  it("saves one node of every protocol from its form", async () => {
    const { page, context, errors } = await openEditor();
    for (const [key, portLabel, field, value] of table) {
      await page.locator(`[data-protocol="${key}"]`).click();
      const server = key === "tor" ? "SOCKS5 Endpoint · Server" : "服务器";
      await page.getByLabel(server, { exact: true }).fill("203.0.113.9");
      await page.getByLabel(portLabel, { exact: true }).fill(key.startsWith("hysteria") ? "20000-30000" : "8443");
      await page.getByLabel(field, { exact: true }).fill(value);
      await page.getByRole("button", { name: "保存出口" }).click();
      await waitText(() => message(page), /^已保存：/, `${key} saved`);
    }
    const sent = (await calls(page, "import_nodes")).map((c) => c.args.nodes[0]);
    expect(sent).toHaveLength(table.length);
    table.forEach(([key, , , , want], i) => {
      const name = `${(sent[i].name as string).replace(/ 01$/, "")}`;
      expect(sent[i], key).toMatchObject({ type: key, server: "203.0.113.9", port: key.startsWith("hysteria") ? 20000 : 8443,
        source: "手动添加", sourceType: "manual", importId: "manual", ...want });
      expect(sent[i].id).toMatch(/^[0-9a-f-]{36}$/);
      expect(name.length).toBeGreaterThan(0);
    });
    expect(sent[0].name).toBe("VLESS 01");
    expect(errors).toEqual([]);
    await context.close();
  });

  it.each([
    ["", "443", "服务器不能为空"],
    ["a.example", "", "端口无效"],
    ["a.example", "0", "端口无效"],
    ["a.example", "70000", "端口无效"],
  ])("refuses server %j port %j with %s", async (server, port, error) => {
    const { page, context } = await openEditor();
    await page.getByLabel("服务器", { exact: true }).fill(server);
    await page.getByLabel("端口", { exact: true }).fill(port);
    await page.getByRole("button", { name: "保存出口" }).click();
    await waitText(() => message(page), error);
    expect(await calls(page, "import_nodes")).toHaveLength(0);
    await context.close();
  });

  it("fills the form from a pasted link without storing a node, and never stores one to test it", async () => {
    const { page, context } = await openEditor();
    const test = page.getByRole("button", { name: "测试连通性" });
    await test.click();
    await waitText(() => message(page), "服务器不能为空");
    await page.getByRole("button", { name: "从链接解析" }).click();
    await waitText(() => message(page), "请先粘贴节点链接");
    await page.getByPlaceholder("vless:// vmess:// trojan:// ss:// hysteria2:// …").fill("trojan://secret@t.example:8443?sni=s.example#%E4%B8%9C%E4%BA%AC");
    await page.getByRole("button", { name: "从链接解析" }).click();
    await waitText(() => message(page), "已从链接回填「东京」，请检查后保存");
    expect(await page.getByTestId("editor-title").innerText()).toBe("Trojan · 手动添加出口");
    expect(await page.getByLabel("服务器", { exact: true }).inputValue()).toBe("t.example");
    expect(await page.getByLabel("端口", { exact: true }).inputValue()).toBe("8443");
    expect(await page.getByLabel("Password", { exact: true }).inputValue()).toBe("secret");
    expect(await page.getByLabel("SNI", { exact: true }).inputValue()).toBe("s.example");
    expect(await page.getByLabel("出口名称").inputValue()).toBe("东京");
    expect((await calls(page, "preview_subscription"))[0].args).toMatchObject({ source: "手动解析", withNodes: true });
    expect(await calls(page, "import_nodes")).toHaveLength(0);
    expect(await calls(page, "parse_subscription_text")).toHaveLength(0);
    // The unsaved node is tested as it stands, and nothing is stored for it.
    await test.click();
    await waitText(() => message(page), "延迟 42 ms · 抖动 3");
    expect((await calls(page, "test_node_record"))[0].args.node).toMatchObject({ type: "trojan", server: "t.example", port: 8443, password: "secret" });
    expect(await calls(page, "import_nodes")).toHaveLength(0);
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: resolve(OUTPUT_DIR, "subscriptions-manual-test.png"), fullPage: true });
    await page.getByRole("button", { name: "保存出口" }).click();
    await waitText(() => message(page), /^已保存：东京（ID: /);
    expect((await calls(page, "import_nodes"))[0].args.nodes[0]).toMatchObject({ type: "trojan", password: "secret", extra: { tls: { server_name: "s.example", enabled: true } } });
    await context.close();
  });

  it("searches the catalogue and folds the advanced section", async () => {
    const { page, context } = await openEditor();
    await page.getByPlaceholder("搜索协议…").fill("quic");
    expect(await page.locator("[data-protocol]").evaluateAll((b) => b.map((x) => x.getAttribute("data-protocol")))).toEqual(["naive", "tuic"]);
    await page.getByPlaceholder("搜索协议…").fill("zzz");
    await page.getByText("没有匹配的协议").waitFor();
    await page.getByPlaceholder("搜索协议…").fill("");
    expect(await page.getByLabel("MPTCP").count()).toBe(0);
    await page.getByRole("button", { name: /展开 ▼/ }).click();
    await page.getByLabel("MPTCP").click();
    await page.getByLabel("服务器", { exact: true }).fill("a.example");
    await page.getByLabel("端口", { exact: true }).fill("443");
    await page.getByRole("button", { name: "保存出口" }).click();
    const sent = await until(() => calls(page, "import_nodes"), (c) => c.length === 1, "saved");
    expect(sent[0].args.nodes[0].extra.multipath_tcp).toBe(true);
    await context.close();
  });
});

describe("dedupe, import report and history", () => {
  const DUPES = [
    node("d1", "东京 A", "sub_a", { password: "p" }),
    node("d2", "东京 A [备用]", "sub_a", { server: "d1.example.net", password: "p" }),
    node("d3", "大阪", "sub_a"),
  ];

  it("scans on opening and applies the cleanup with the chosen method", async () => {
    const groups = [{ region: "日本", n: 3 }, { region: "香港", n: 1 }];
    const { page, context } = await open({ nodes: DUPES, groups });
    await page.evaluate(() => (window as any).__fake.hold("dedupe_nodes"));
    await tab(page, "去重与分组");
    expect(await page.getByRole("button", { name: "应用去重" }).isDisabled()).toBe(true);
    await page.evaluate(() => (window as any).__fake.release("dedupe_nodes"));
    const metrics = page.getByTestId("dedupe-metrics");
    await waitText(() => metrics.innerText(), /当前节点\s*3\s*重复\s*1\s*同名合并\s*0\s*自动分组\s*3\s*去重后保留\s*2/);
    expect(await page.getByTestId("dedupe-rows").innerText()).toMatch(/✓ 东京 A\s*东京 A \[备用\]\s*相同服务器指纹/);
    await page.getByRole("button", { name: "仅指纹" }).click();
    await page.getByRole("button", { name: "首见优先" }).click();
    await page.getByRole("button", { name: "应用去重" }).click();
    await page.getByText("已应用：去除 1 个重复节点，保留 2 个（已存档快照，可回滚）").waitFor();
    const sent = await calls(page, "dedupe_nodes");
    expect(sent.map((c) => c.args.input)).toEqual([
      { method: "指纹 + 同名", priority: "延迟最低", apply: false },
      { method: "仅指纹", priority: "首见优先", apply: true },
    ]);
    await page.getByRole("button", { name: "重新扫描" }).click();
    await page.getByText("没有发现重复节点 ✓").waitFor();
    await context.close();
  });

  it("shows the last import's report, or the empty text", async () => {
    const migration = { at: "2026-12-19T03:04:05Z", source: "机场 A", format: "Clash YAML", imported: 12, warnings: ["跳过 vless 节点 X：缺少 uuid"], kept: 40 };
    const { page, context } = await open({ migration });
    await tab(page, "迁移报告");
    const lines = page.getByTestId("migration-lines");
    await waitText(() => lines.innerText(), /✓ 解析 12 个出口\s*✓ 格式 Clash YAML\s*△ 1 条警告/);
    await page.getByRole("button", { name: "查看转换详情" }).click();
    expect(await page.getByTestId("migration-details").innerText()).toMatch(/来源\s*机场 A[\s\S]*警告（1）\s*△ 跳过 vless 节点 X：缺少 uuid/);
    await context.close();
    const empty = await open({});
    await tab(empty.page, "迁移报告");
    await empty.page.getByText("还没有导入记录。完成一次订阅导入或配置导入后，这里会显示真实转换报告。").waitFor();
    await empty.context.close();
  });

  const SNAPS = [
    { id: "s3", v: 3, at: "2026-12-19T03:00:00Z", nodeCount: 40, by: "订阅更新", diff: "+2 出口" },
    { id: "s2", v: 2, at: "2026-12-18T03:00:00Z", nodeCount: 38, by: "去重", diff: "−4 出口" },
    { id: "s1", v: 1, at: "2026-12-17T03:00:00Z", nodeCount: 42, by: "导入", diff: "" },
  ];

  it("compares snapshots and rolls back only after asking", async () => {
    const diffs = { "s3>s2": { added: ["东京 01"], removed: [] }, "s3>s1": { added: [], removed: ["a", "b"] } };
    // The list holds what the newest snapshot holds: that snapshot is the list of now.
    const nodes = Array.from({ length: 40 }, (_, i) => node(`x${i}`, `节点 ${i}`, "sub_a"));
    const { page, context } = await open({ snapshots: SNAPS, diffs, nodes });
    await tab(page, "版本历史");
    const rows = page.getByTestId("snapshot-row");
    await until(() => rows.count(), (n) => n === 3, "three snapshots");
    expect(await rows.first().innerText()).toContain("当前");
    expect(await rows.first().getByRole("button").count()).toBe(0);
    await page.getByRole("button", { name: "对比最新两版" }).click();
    const compare = page.getByTestId("snapshot-compare");
    await waitText(() => compare.innerText(), /v3\s*对比\s*v2[\s\S]*新增（1）\s*\+ 东京 01\s*移除（0）\s*无/);
    await rows.nth(2).getByRole("button", { name: "对比" }).click();
    await waitText(() => compare.innerText(), /v3\s*对比\s*v1[\s\S]*移除（2）\s*− a\s*− b/);

    await rows.nth(2).getByRole("button", { name: "回滚" }).click();
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.innerText()).toContain("v1（42 个节点）");
    await dialog.getByRole("button", { name: "取消" }).click();
    expect(await calls(page, "rollback_snapshot")).toHaveLength(0);
    await rows.nth(2).getByRole("button", { name: "回滚" }).click();
    await dialog.getByRole("button", { name: "确认回滚" }).click();
    await page.getByText("已回滚到 v1：恢复 42 个节点（+2 / −1）").waitFor();
    expect((await calls(page, "rollback_snapshot"))[0].args).toEqual({ id: "s1" });
    await until(() => rows.count(), (n) => n === 4, "the rollback's own snapshot listed");
    await context.close();
  });

  it("exports the snapshot list under today's UTC date, and needs two to compare", async () => {
    const { page, context } = await open({ snapshots: SNAPS.slice(0, 1) });
    await tab(page, "版本历史");
    await page.getByRole("button", { name: "对比最新两版" }).click();
    await page.getByText("至少需要两个快照才能对比").waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "导出快照" }).click()]);
    expect(download.suggestedFilename()).toBe(`zephlin-snapshots-${new Date().toISOString().slice(0, 10)}.json`);
    expect(JSON.parse(readFileSync(await download.path(), "utf8"))).toEqual(SNAPS.slice(0, 1));
    await context.close();
  });
});

describe("share and export", () => {
  const SHARE = [node("s1", "东京 01", "x", { password: "pw" }), node("s2", "香港 02", "x", { password: "pw2", type: "trojan" })];

  it("makes one link, regenerates it masked, and draws its QR code", async () => {
    const { page, context } = await open({ nodes: SHARE });
    await tab(page, "分享与导出");
    await page.getByText("vless · s1.example.net:443").waitFor();
    await page.getByRole("button", { name: "复制链接" }).click();
    await page.getByTestId("share-message").getByText("还没有可复制的链接").first().waitFor();
    await page.getByRole("button", { name: "生成链接" }).click();
    const out = page.getByTestId("share-output");
    await waitText(() => out.innerText(), "vless://pw@s1.example.net:443#%E4%B8%9C%E4%BA%AC%2001");
    await page.getByRole("button", { name: "隐藏敏感字段" }).click();
    await waitText(() => out.innerText(), /^vless:\/\/\*\*\*@/);
    expect((await calls(page, "share_node")).map((c) => c.args.input)).toEqual([{ node_id: "s1", masked: false }, { node_id: "s1", masked: true }]);
    await page.getByRole("button", { name: "生成二维码" }).click();
    await page.getByAltText("二维码").waitFor();
    expect((await calls(page, "generate_qr_code"))[0].args.text).toMatch(/^vless:\/\/\*\*\*@/);
    await page.getByLabel("选择出口").selectOption("s2");
    await waitText(() => out.innerText(), /^trojan:\/\/\*\*\*@s2/);
    expect(await page.getByAltText("二维码").count()).toBe(0);
    await context.close();
  });

  it("makes a Base64 batch of the ticked nodes", async () => {
    const { page, context } = await open({ nodes: SHARE });
    await tab(page, "分享与导出");
    await page.getByRole("button", { name: "多个出口" }).click();
    await page.getByRole("button", { name: "全选" }).click();
    await page.getByText("已选 2 / 2 个出口").waitFor();
    await page.getByRole("button", { name: "生成批量链接" }).click();
    await page.getByText("已生成 2 个出口的分享链接（Base64 编码）").first().waitFor();
    const text = await page.getByTestId("share-output").innerText();
    expect(Buffer.from(text, "base64").toString("utf8")).toBe(
      "vless://pw@s1.example.net:443#%E4%B8%9C%E4%BA%AC%2001\ntrojan://pw2@s2.example.net:443#%E9%A6%99%E6%B8%AF%2002",
    );
    await page.getByRole("button", { name: "取消全选" }).click();
    expect(await page.getByRole("button", { name: "生成批量链接" }).isDisabled()).toBe(true);
    await context.close();
  });

  it.each([
    ["base64", "txt"],
    ["clash", "yaml"],
    ["singbox", "json"],
    ["uri", "txt"],
  ])("exports the node list as %s", async (format, ext) => {
    const { page, context } = await open({ nodes: SHARE });
    await tab(page, "分享与导出");
    const button = page.locator(`[data-format="${format}"]`);
    await waitText(() => button.innerText(), /· 2 节点$/);
    const [download] = await Promise.all([page.waitForEvent("download"), button.click()]);
    expect(download.suggestedFilename()).toBe(`zephlin-export-${new Date().toISOString().slice(0, 10)}.${ext}`);
    expect(readFileSync(await download.path(), "utf8")).toBe(`${format}:东京 01,香港 02`);
    await page.getByText(`已导出 2 个节点（${format}），文件已下载到浏览器默认下载目录`).first().waitFor();
    await context.close();
  });

  it("exports and imports template packages, and saves the WebDAV password as a reference", async () => {
    const { page, context } = await open({ nodes: SHARE, templates: [{ id: "t", name: "T" }], settings: { webdavUrl: "https://dav.example/p.json", webdavUser: "me" } });
    await tab(page, "分享与导出");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "导出模板和节点" }).click()]);
    expect(download.suggestedFilename()).toMatch(/^zephlin-profile-\d{4}-\d{2}-\d{2}\.json$/);
    await page.getByText("已导出配置包：1 个模板 + 2 个节点").first().waitFor();
    const pkg = { name: "p.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify({ templates: [{}], nodes: [{}, {}, {}] })) };
    for (let i = 0; i < 2; i++) await page.getByTestId("package-file").setInputFiles(pkg);
    await until(() => calls(page, "import_profile"), (c) => c.length === 2, "the same file twice");
    await page.getByText("配置包已导入：1 个模板、+3 个节点").first().waitFor();

    expect(await page.getByPlaceholder("用户名（可选）").inputValue()).toBe("me");
    await page.getByRole("button", { name: "上传" }).click();
    await page.getByText("已上传配置包到 WebDAV（HTTP 201）").first().waitFor();
    expect(await calls(page, "set_secret")).toHaveLength(0);
    expect((await calls(page, "update_settings"))[0].args.patch).toEqual({ webdavUrl: "https://dav.example/p.json", webdavUser: "me" });
    await page.getByPlaceholder("密码（存凭据库）").fill("hunter2");
    await page.getByRole("button", { name: "拉取" }).click();
    await page.getByText("配置包已导入：1 个模板、+2 个节点").first().waitFor();
    expect((await calls(page, "set_secret"))[0].args).toEqual({ key: "webdav:password", value: "hunter2" });
    expect((await calls(page, "update_settings"))[1].args.patch.webdavPassword).toBe("secret:webdav:password");
    expect(await page.getByPlaceholder("密码（存凭据库）").inputValue()).toBe("");
    await context.close();
  });

  it("says so when there is no template to export", async () => {
    const { page, context } = await open({ nodes: SHARE });
    await tab(page, "分享与导出");
    await page.getByRole("button", { name: "仅导出模板" }).click();
    await page.getByText("没有可导出的模板").first().waitFor();
    await context.close();
  });
});

describe("a long record", () => {
  it("keeps only the rows in view of a 25,000-node record", async () => {
    const nodes = Array.from({ length: 25_000 }, (_, i) => node(`n${i}`, `节点 ${String(i).padStart(5, "0")}`, "big"));
    const { page, context } = await open({ nodes, sources: [{ id: "big", name: "大订阅", url: "https://big.example/s", nodeCount: 25_000 }] });
    await card(page, "big").getByRole("button", { name: "大订阅" }).click();
    const rows = card(page, "big").getByTestId("sub-node-row");
    await until(() => rows.count(), (n) => n > 0, "rows");
    expect(await rows.count()).toBeLessThanOrEqual(Math.ceil(640 / 44) + 2 * 8 + 1);
    expect(await rows.first().innerText()).toMatch(/^节点 00000/);
    await card(page, "big").locator("th", { hasText: "节点" }).click();
    await until(() => rows.first().innerText(), (t) => t.startsWith("节点 24999"), "descending");
    await context.close();
  }, 60_000);
});

describe("screenshots", () => {
  it.each([
    ["list", "订阅列表"],
    ["import", "添加配置"],
    ["manual", "添加配置"],
    ["dedupe", "去重与分组"],
    ["migrate", "迁移报告"],
    ["history", "版本历史"],
    ["share", "分享与导出"],
  ])("subscriptions, %s", async (name, label) => {
    mkdirSync(OUTPUT_DIR, { recursive: true });
    const migration = { at: "2026-12-19T03:04:05Z", source: "机场 A", format: "Clash YAML", imported: 12, warnings: ["跳过 1 个节点"], kept: 40 };
    const snapshots = [
      { id: "s2", v: 2, at: "2026-12-19T03:00:00Z", nodeCount: 3, by: "订阅更新", diff: "+1 出口" },
      { id: "s1", v: 1, at: "2026-12-18T03:00:00Z", nodeCount: 2, by: "导入", diff: "" },
    ];
    const tests = { "vless|a1.example.net|443": { entryLatency: 48, jitter: 3, loss: 0, entryCountry: "日本", entryOrg: "AS2516" } };
    const { page, context, errors } = await open({ nodes: NODES, sources: SOURCES, migration, snapshots, tests, groups: [{ region: "日本", n: 2 }, { region: "香港", n: 1 }] });
    await tab(page, label);
    if (name === "list") await card(page, "sub_a").getByRole("button", { name: "机场 A" }).click();
    if (name === "manual") {
      await page.getByRole("button", { name: "手动添加" }).click();
      await page.getByTestId("editor-title").waitFor();
    }
    if (name === "share") await page.getByRole("button", { name: "生成链接" }).click();
    await page.waitForTimeout(400);
    await page.evaluate(() => document.getAnimations().forEach((a) => { if (a.effect?.getComputedTiming().endTime !== Infinity) a.finish(); }));
    await page.screenshot({ path: resolve(OUTPUT_DIR, `subscriptions-${name}.png`), fullPage: true });
    expect(errors).toEqual([]);
    await context.close();
  });
});
