// 25,000 nodes from one subscription, through the program's test bridge: the screens show their first
// rows (virtualised; the subscriptions list, the dashboard and the network screen's exits within a second of being opened), never
// claim there are no nodes while reading them, and the page's answers at start stay far below the
// whole node list.
import { spawn, type ChildProcess } from "node:child_process";
import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { OUTPUT_DIR, until } from "./harness";
import { freePort, programBuildDir, startProgram, type Program } from "./program";

const dir = programBuildDir();
const COUNT = 25_000;
// What a person waits for a screen's first rows, from opening it.
const FIRST_ROWS_MS = 1000;

// The subscription server runs in its own process: the invoker that fetches from it is waited for here.
const SERVER = `
const http = require("node:http");
const n = ${COUNT};
const lines = ["proxies:"];
for (let i = 0; i < n; i++)
  lines.push("  - {name: 节点 " + String(i).padStart(5, "0") + ", type: trojan, server: s" + i + ".example, port: 443, password: pw" + i + ", sni: s" + i + ".example}");
lines.push("proxy-groups:", "  - name: 自动选择", "    type: url-test", "    url: http://127.0.0.1:1/", "    interval: 300", "    proxies:");
for (let i = 0; i < n; i++) lines.push("      - 节点 " + String(i).padStart(5, "0"));
lines.push("rules:", "  - MATCH,自动选择", "");
const body = Buffer.from(lines.join("\\n"));
const server = http.createServer((req, res) => { res.writeHead(200, { "content-type": "text/yaml" }); res.end(body); });
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
`;

async function startServer(): Promise<{ url: string; stop: () => void }> {
  const child: ChildProcess = spawn(process.execPath, ["-e", SERVER], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise<number>((resolve, reject) => {
    child.stdout!.once("data", (b: Buffer) => resolve(Number(String(b).trim())));
    child.once("exit", (code) => reject(new Error(`the subscription server ended (${code})`)));
  });
  return { url: `http://127.0.0.1:${port}/clash`, stop: () => child.stdin!.end() };
}

interface Seen {
  cmd: string;
  bytes: number;
}

describe.skipIf(!dir)("25,000 nodes from a subscription, through the program's test bridge", () => {
  let program: Program;
  let browser: Browser;
  let page: Page;
  let answers: Seen[] = [];
  // Every command the page asked for since the screen was opened, answered or not.
  let asked: string[] = [];

  beforeAll(async () => {
    const sub = await startServer();
    const [mixedPort, clashPort] = await Promise.all([freePort(), freePort()]);
    try {
      program = await startProgram(dir!, async (invoke, env) => {
        invoke("update_settings", { patch: { mixedPort, clashPort, systemProxy: false, firstRunSeen: true, closeAction: "tray" } });
        // The invoker on the same folder, with loopback downloads allowed, as a user's fetch fills it.
        const { stdout } = await promisify(execFile)(
          join(dir!, "zephlin-invoke"),
          ["--allow-loopback-downloads", JSON.stringify({ cmd: "fetch_subscription", args: { input: { url: sub.url, name: "大机场", importStrategy: true } } })],
          { env, maxBuffer: 256 * 1024 * 1024 },
        );
        const answer = JSON.parse(stdout.trim().split("\n").pop() as string);
        if ("err" in answer) throw new Error(`fetch_subscription: ${answer.err}`);
      });
    } finally {
      sub.stop();
    }
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
    const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: "zh-CN" });
    page = await context.newPage();
    page.on("request", (req) => {
      if (req.url().endsWith("/__bridge/invoke")) {
        const cmd = (JSON.parse(req.postData() ?? "{}") as { cmd?: string }).cmd ?? "?";
        asked.push(cmd);
        void req
          .response()
          .then((res) => res?.body())
          .then((b) => b && answers.push({ cmd, bytes: b.length }))
          .catch(() => undefined);
      }
    });
    mkdirSync(OUTPUT_DIR, { recursive: true });
  }, 240_000);

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
  });

  const open = async (path: string) => {
    answers = [];
    asked = [];
    const at = new URL(program.url);
    at.pathname = path;
    const t0 = Date.now();
    await page.goto(at.toString());
    return t0;
  };
  // Cards rise in as they mount: a screenshot waits for that to end.
  const settled = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"), null, { timeout: 10_000 });
  const largest = () => answers.reduce((a, b) => (b.bytes > a.bytes ? b : a), { cmd: "", bytes: 0 });
  const wholeList = async () => JSON.stringify(await program.call("get_nodes")).length;
  // The whole-list answers stay for the invoker and tests; the page asks for none of them, and its
  // largest answer (the lean rows a sorted table works over) is far below the whole list.
  const WHOLE = ["get_nodes", "get_subscriptions", "get_rules", "get_strategies"];
  const checkAnswers = async () => {
    expect(answers.filter((a) => WHOLE.includes(a.cmd)).map((a) => a.cmd)).toEqual([]);
    expect(largest().bytes).toBeLessThan((await wholeList()) * 0.3);
  };

  // One opening can stall behind a load spike of a shared machine: the bound holds when one of up
  // to three openings of the screen meets it. Every time taken is printed.
  const heldToBound = async (screen: string, first: number, again: () => Promise<number>) => {
    const times = [first];
    while (times.length < 3 && Math.min(...times) >= FIRST_ROWS_MS) times.push(await again());
    console.log(`${screen}: shown after ${times.join(", ")} ms (bound ${FIRST_ROWS_MS} ms)`);
    expect(Math.min(...times)).toBeLessThan(FIRST_ROWS_MS);
  };

  it("the subscriptions list: loading, then the counts, then the first rows of the record", async () => {
    // While the summary is read the list says so; it never says there are no nodes.
    const said: string[] = [];
    const recordShown = async () => {
      const t0 = await open("/subscriptions");
      await until(
        async () => {
          const t = await page.locator("main").innerText().catch(() => "");
          said.push(t);
          return t;
        },
        (t) => t.includes("大机场"),
        "the import record",
        20_000,
      );
      return Date.now() - t0;
    };
    const t0 = Date.now();
    const shownAfter = await recordShown();
    expect(said.some((t) => t.includes("还没有已导入的节点"))).toBe(false);
    await until(() => page.getByTestId("sub-metrics").innerText(), (t) => t.includes(String(COUNT)), "出口数量 25000", 10_000);
    await page.getByRole("button", { name: /大机场/ }).click();
    const rows = page.getByTestId("sub-node-row");
    await rows.first().waitFor({ timeout: 20_000 });
    const rowsAfter = Date.now() - t0;
    const drawn = await rows.count();
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(200); // virtualised: only what the box shows, and a few beyond
    await expect(rows.first().innerText()).resolves.toContain("节点 0000");
    // Scrolled to the end, the last node is drawn, still among a few rows.
    await page.getByTestId("record-table-box").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await until(() => page.getByTestId("sub-node-row").allInnerTexts(), (t) => t.some((x) => x.includes("节点 24999")), "the last row", 10_000);
    expect(await rows.count()).toBeLessThan(200);
    await settled();
    await page.screenshot({ path: join(OUTPUT_DIR, "scale-subscriptions.png") });
    const big = largest();
    console.log(`subscriptions: record shown after ${shownAfter} ms, first rows after ${rowsAfter} ms; largest answer ${big.cmd} ${big.bytes} B; get_nodes ${await wholeList()} B`);
    await checkAnswers();
    await heldToBound("subscriptions", shownAfter, recordShown);
  }, 120_000);

  it("the dashboard's exit table: the first rows of every node, virtualised", async () => {
    const rows = page.getByTestId("exit-table").locator("tbody tr[id^='node-row-']");
    const rowsShown = async () => {
      const t0 = await open("/");
      await rows.first().waitFor({ timeout: 20_000 });
      return Date.now() - t0;
    };
    const after = await rowsShown();
    const drawn = await rows.count();
    expect(drawn).toBeGreaterThan(3);
    expect(drawn).toBeLessThan(200);
    await until(() => page.getByText(/出口选择/).first().locator("..").innerText(), (t) => t.includes(`${COUNT} 个`), "25000 个", 10_000);
    await page.getByTestId("exit-table-box").scrollIntoViewIfNeeded();
    await settled();
    await page.screenshot({ path: join(OUTPUT_DIR, "scale-dashboard.png") });
    const big = largest();
    console.log(`dashboard: first exit rows after ${after} ms; largest answer ${big.cmd} ${big.bytes} B`);
    await checkAnswers();
    await heldToBound("dashboard", after, rowsShown);
  }, 120_000);

  it("the rules screen: the overview counts every node and the rule list shows its rows", async () => {
    const overviewShown = async () => {
      const t0 = await open("/rules");
      await until(() => page.getByTestId("overview-tiles").innerText(), (t) => t.includes(`/ ${COUNT}`), "可用出口 … / 25000", 30_000);
      return Date.now() - t0;
    };
    const after = await overviewShown();
    await page.getByRole("tab", { name: "路由链" }).click();
    await page.getByTestId("chain-row").first().waitFor({ timeout: 20_000 });
    await settled();
    await page.screenshot({ path: join(OUTPUT_DIR, "scale-rules.png") });
    const big = largest();
    // Disconnected, the overview's rules come from generating the route over 25,000 nodes (0.2 to 0.5 s
    // of the host, by load), asked for as the screen is entered.
    console.log(`rules: overview after ${after} ms (bound ${FIRST_ROWS_MS} ms); largest answer ${big.cmd} ${big.bytes} B`);
    await checkAnswers();
    await heldToBound("rules", after, overviewShown);
  }, 120_000);

  it("the network screen: the exits are listed from their counts, a strategy's members once it is opened", async () => {
    const entries = page.getByTestId("exit-entry");
    const exitsShown = async () => {
      const t0 = await open("/network");
      await entries.first().waitFor({ timeout: 20_000 });
      return Date.now() - t0;
    };
    const after = await exitsShown();
    // The list is drawn from the summary: no node rows and no strategy's members were asked for.
    expect(asked.filter((c) => c === "get_node_rows" || c === "get_strategies_view")).toEqual([]);
    await until(
      () => entries.allInnerTexts(),
      (t) => t.length === 2 && t[0].includes("节点 00000") && t[0].includes(String(COUNT)) && t[1].includes("全部订阅（默认出口）") && t[1].includes(String(COUNT)),
      "the strategy over every node, then the default exit, each with 25000 exits",
      10_000,
    );
    // Opened, the strategy lists its members, virtualised (timed from a click on the settled list).
    await settled();
    const t1 = Date.now();
    await entries.first().click();
    const members = page.getByTestId("member-row");
    await members.first().waitFor({ timeout: 20_000 });
    const membersAfter = Date.now() - t1;
    expect(await members.count()).toBeLessThan(200);
    await expect(page.getByTestId("exit-panel").innerText()).resolves.toContain(`网络出口清单 · ${COUNT}`);
    await settled();
    await page.screenshot({ path: join(OUTPUT_DIR, "scale-network.png") });
    const big = largest();
    console.log(`network: first exits after ${after} ms, an opened strategy's members ${membersAfter} ms after the click; largest answer ${big.cmd} ${big.bytes} B`);
    await checkAnswers();
    await heldToBound("network", after, exitsShown);
  }, 120_000);

  it("moving between screens fetches the node rows and the settings once", async () => {
    await open("/");
    await page.getByTestId("exit-table").locator("tbody tr[id^='node-row-']").first().waitFor({ timeout: 20_000 });
    answers = [];
    for (const [name, ready] of [
      ["策略", () => page.getByTestId("overview-tiles").waitFor({ timeout: 20_000 })],
      ["网络", () => page.getByTestId("exit-entry").first().waitFor({ timeout: 20_000 })],
      ["仪表盘", () => page.getByTestId("exit-table").waitFor({ timeout: 20_000 })],
    ] as const) {
      await page.getByRole("link", { name }).first().click();
      await ready();
    }
    await settled();
    const again = answers.filter((a) => a.cmd === "get_node_rows" || a.cmd === "get_settings").map((a) => a.cmd);
    expect(again, answers.map((a) => a.cmd).join(" ")).toEqual([]);
  }, 120_000);
});
