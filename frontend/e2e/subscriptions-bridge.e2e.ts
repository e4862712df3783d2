import { createServer, type Server } from "node:http";
import { createServer as createNetServer } from "node:net";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { OUTPUT_DIR, until } from "./harness";
import { freePort, programBuildDir, startProgram, type Program } from "./program";

const dir = programBuildDir();

const LINKS = ["trojan://pw1@a.example:443#A1", "trojan://pw1@a.example:443#A1%20%5B%E5%A4%87%5D", "trojan://pw2@b.example:8443#B2"].join("\n");
const CLASH = `proxies:
  - {name: 东京 01, type: trojan, server: tokyo.example, port: 443, password: p1}
  - {name: 大阪 02, type: trojan, server: osaka.example, port: 443, password: p2}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [东京 01, 大阪 02]}
rules:
  - MATCH,节点选择
`;

// A subscription server on loopback: a Clash document with routing (and plan figures), and a link list.
async function startSubscriptionServer(): Promise<{ url: string; close: () => void }> {
  const server: Server = createServer((req, res) => {
    if (req.url === "/clash") {
      const g = 1024 ** 3;
      res.writeHead(200, { "content-type": "text/yaml", "subscription-userinfo": `upload=${g}; download=${9 * g}; total=${40 * g}; expire=1798761600` });
      res.end(CLASH);
    } else if (req.url === "/links") {
      res.writeHead(200, { "content-type": "text/plain" });
      res.end(Buffer.from(LINKS).toString("base64"));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  const port = (server.address() as { port: number }).port;
  return { url: `http://127.0.0.1:${port}`, close: () => (server.closeAllConnections(), server.close()) };
}

describe.skipIf(!dir)("subscriptions end to end through the program's test bridge", () => {
  let program: Program;
  let browser: Browser;
  let page: Page;
  let subs: { url: string; close: () => void };

  beforeAll(async () => {
    subs = await startSubscriptionServer();
    const [mixedPort, clashPort] = await Promise.all([freePort(), freePort()]);
    program = await startProgram(
      dir!,
      (invoke) => {
        invoke("update_settings", { patch: { mixedPort, clashPort, systemProxy: false, firstRunSeen: true, closeAction: "tray" } });
      },
      ["--allow-loopback-downloads"],
    );
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
    const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: "zh-CN", acceptDownloads: true });
    page = await context.newPage();
    const at = new URL(program.url);
    at.pathname = "/subscriptions";
    await page.goto(at.toString());
    await page.getByText("管理外部配置来源").waitFor({ timeout: 15_000 });
  }, 90_000);

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    subs?.close();
  });

  const tab = (name: string) => page.getByRole("tab", { name }).click();
  const text = (testId: string) => page.getByTestId(testId).first().innerText().catch(() => "");
  const waitFor = (testId: string, want: RegExp, timeout = 20_000) => until(() => text(testId), (t) => want.test(t), String(want), timeout);
  const nodes = async () => ((await program.call("get_nodes")) as { nodes: { id: string; name: string; type: string }[] }).nodes;

  it("imports by address with the chosen period, offering the routing it carries", async () => {
    await tab("添加配置");
    await page.getByPlaceholder("命名（可选，用于在订阅源管理中区分）").fill("本地机场");
    await page.getByPlaceholder("填入订阅链接(https://开头)，程序自动远程拉取配置").fill(`${subs.url}/clash`);
    await page.getByRole("button", { name: "每 6 小时" }).click();
    await page.getByRole("button", { name: "开始导入" }).click();
    await waitFor("import-message", /^已导入 2 个节点 · 自动更新：每 6 小时 · 通道：直连$/);
    const prompt = page.getByTestId("strategy-prompt");
    await prompt.waitFor();
    await prompt.getByRole("button", { name: "仅导入节点（推荐）" }).click();
    const sources = ((await program.call("get_subscription_sources")) as { sources: { name: string; autoUpdate: string; updateChannel: string; url: string }[] }).sources;
    expect(sources).toEqual([expect.objectContaining({ name: "本地机场", autoUpdate: "6h", updateChannel: "direct" })]);
    const box = page.getByTestId("source-box").filter({ hasText: "本地机场" });
    await box.getByText("正常").waitFor();
    await box.getByRole("button", { name: "立即更新" }).click();
    await waitFor("import-message", /^更新成功$/);
    // Asked again after a refresh, since the subscription still carries routing.
    await prompt.waitFor();
    await prompt.getByRole("button", { name: "仅导入节点（推荐）" }).click();
    expect((await program.call("list_templates")) as { templates: unknown[] }).toMatchObject({ templates: [] });
  }, 60_000);

  it("imports pasted links and a file, and lists the records with plan usage", async () => {
    await page.getByPlaceholder("命名（可选，用于在订阅源管理中区分）").fill("");
    await page.getByPlaceholder("粘贴完整配置文本、批量节点链接（ss:// vmess://...）").fill(LINKS);
    await page.getByPlaceholder("填入订阅链接(https://开头)，程序自动远程拉取配置").fill("");
    await page.getByRole("button", { name: "开始导入" }).click();
    await waitFor("import-message", /^已导入 3 个节点$/);
    await page.getByRole("button", { name: "本地文件" }).click();
    await page.getByTestId("import-file").setInputFiles({ name: "one.txt", mimeType: "text/plain", buffer: Buffer.from("trojan://pw3@c.example:443#C3") });
    await page.getByRole("button", { name: "开始导入" }).click();
    await waitFor("import-message", /^已导入 1 个节点$/);
    expect((await nodes()).length).toBe(6);

    await tab("订阅列表");
    const record = page.getByTestId("record-card").filter({ hasText: "本地机场" });
    await until(() => record.getByTestId("plan-usage").innerText().catch(() => ""), (t) => /已用 10\.0 GB \/ 40\.0 GB · 25\.0%/.test(t), "plan usage");
    await record.getByRole("button", { name: "本地机场" }).click();
    await until(() => record.getByTestId("sub-node-row").count(), (n) => n === 2, "two rows");
    expect(await page.getByTestId("sub-metrics").innerText()).toMatch(/出口数量\s*6/);
  }, 60_000);

  it("scans for duplicates and applies the cleanup, which a snapshot records", async () => {
    await tab("去重与分组");
    await waitFor("dedupe-metrics", /当前节点\s*6\s*重复\s*1/);
    await page.getByRole("button", { name: "应用去重" }).click();
    await waitFor("dedupe-message", /^已应用：去除 1 个重复节点，保留 5 个（已存档快照，可回滚）$/);
    expect((await nodes()).length).toBe(5);
  }, 60_000);

  it("shares a link with its QR code and exports every format", async () => {
    await tab("分享与导出");
    await page.getByRole("button", { name: "生成链接" }).click();
    await until(() => page.getByTestId("share-output").innerText(), (t) => t.startsWith("trojan://"), "a share link");
    await page.getByRole("button", { name: "生成二维码" }).click();
    const src = await until(() => page.getByAltText("二维码").getAttribute("src").catch(() => null), (s) => !!s, "QR image");
    expect(src).toMatch(/^data:image\/svg\+xml;base64,./);
    const count = (await nodes()).length;
    for (const [format, ext] of [["base64", "txt"], ["clash", "yaml"], ["singbox", "json"], ["uri", "txt"]]) {
      const [download] = await Promise.all([page.waitForEvent("download"), page.locator(`[data-format="${format}"]`).click()]);
      expect(download.suggestedFilename()).toMatch(new RegExp(`^zephlin-export-\\d{4}-\\d{2}-\\d{2}\\.${ext}$`));
      const body = readFileSync(await download.path(), "utf8");
      if (format === "uri") expect(body.trim().split("\n")).toHaveLength(count);
      if (format === "base64") expect(Buffer.from(body, "base64").toString("utf8")).toContain("trojan://");
      if (format === "singbox") expect(JSON.parse(body)).toHaveProperty("outbounds");
      if (format === "clash") expect(body).toContain("proxies:");
      await waitFor("share-message", new RegExp(`^已导出 ${count} 个节点（${format}）`));
    }
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: join(OUTPUT_DIR, "subscriptions-e2e.png") });
  }, 60_000);

  it("compares snapshots and rolls the node list back after asking", async () => {
    await tab("版本历史");
    const rows = page.getByTestId("snapshot-row");
    await until(() => rows.count(), (n) => n >= 2, "snapshots");
    await page.getByRole("button", { name: "对比最新两版" }).click();
    await page.getByTestId("snapshot-compare").waitFor();
    const listed = ((await program.call("get_snapshots")) as { snapshots: { v: number; nodeCount: number }[] }).snapshots;
    await rows.nth(1).getByRole("button", { name: "回滚" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确认回滚" }).click();
    await waitFor("history-message", new RegExp(`^已回滚到 v${listed[1].v}：恢复 ${listed[1].nodeCount} 个节点（\\+\\d+ / −\\d+）$`));
    expect((await nodes()).length).toBe(listed[1].nodeCount);
  }, 60_000);

  it("adds a node by hand after filling the form from a link, and deletes a record", async () => {
    await tab("添加配置");
    await page.getByRole("button", { name: "手动添加" }).click();
    const before = (await nodes()).length;
    await page.getByPlaceholder("vless:// vmess:// trojan:// ss:// hysteria2:// …").fill("trojan://secret@m.example:9443?sni=s.example#%E6%89%8B%E5%8A%A8");
    await page.getByRole("button", { name: "从链接解析" }).click();
    await waitFor("editor-message", /^已从链接回填「手动」/);
    expect((await nodes()).length).toBe(before);
    expect(await page.getByLabel("服务器", { exact: true }).inputValue()).toBe("m.example");
    // The unsaved node is tested as it stands, by a request through it: a loopback server that takes
    // the connection and closes it carries none, and a port nothing listens on is said to; nothing is
    // stored either way.
    const listener = createNetServer((s) => s.destroy());
    await new Promise<void>((r) => listener.listen(0, "127.0.0.1", () => r()));
    const open = (listener.address() as { port: number }).port;
    const server = page.getByLabel("服务器", { exact: true });
    const port = page.getByLabel("端口", { exact: true });
    await server.fill("127.0.0.1");
    await port.fill(String(open));
    await page.getByRole("button", { name: "测试连通性" }).click();
    await waitFor("editor-message", /^握手失败：(测试请求未能经节点送达|测试目标不可达)/);
    listener.close();
    await port.fill(String(await freePort()));
    await page.getByRole("button", { name: "测试连通性" }).click();
    await waitFor("editor-message", /^握手失败：节点服务器无法连接$/);
    expect((await nodes()).length).toBe(before);
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: join(OUTPUT_DIR, "bridge-manual-test.png"), fullPage: true });
    await server.fill("m.example");
    await port.fill("9443");
    await page.getByRole("button", { name: "保存出口" }).click();
    await waitFor("editor-message", /^已保存：手动（ID: /);
    const saved = (await nodes()).find((n) => n.name === "手动");
    expect(saved as object).toMatchObject({ type: "trojan", server: "m.example", port: 9443, sourceType: "manual" });

    await tab("订阅列表");
    const record = page.getByTestId("record-card").filter({ hasText: "本地机场" });
    await record.getByRole("button", { name: "删除记录" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确认删除" }).click();
    await waitFor("sub-status", /^已删除记录「本地机场」及 \d+ 个节点$/);
    expect(((await program.call("get_subscription_sources")) as { sources: unknown[] }).sources).toEqual([]);
  }, 60_000);
});
