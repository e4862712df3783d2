import { describe, expect, it } from "vitest";
import {
  baseRows,
  nodeVerdict,
  chartBars,
  exitGroups,
  exitStats,
  formatBytes,
  formatMbps,
  healthScore,
  indexTests,
  indexedTest,
  kindLabel,
  nodeScore,
  protocolText,
  sortRows,
  statsByExit,
  statusLook,
  toDashState,
  type ExitGroup,
} from "./logic";
import { readNetTest } from "../../kit/net-test";

describe("number formats", () => {
  it.each([
    [0, "0 B"], [undefined, "0 B"], [99, "99.0 B"], [512, "512 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"],
    [1_048_576, "1.0 MB"], [120 * 1_048_576, "120 MB"], [1024 ** 5 * 3, "3072 TB"],
  ])("formatBytes(%s) = %s", (v, text) => expect(formatBytes(v)).toBe(text));
  it.each([[12_500_000, "100"], [1_250_000, "10.0"], [0, "0.0"]])("formatMbps(%s) = %s", (v, text) => expect(formatMbps(v)).toBe(text));
});

describe("labels", () => {
  it.each([["URLTest", "自动"], ["smart", "智能"], ["selector", "手动"], ["fallback", "故障转移"], ["load-balance", "负载均衡"],
    ["loadbalance", "负载均衡"], ["手动", "手动"], ["relay", "relay"]])("kindLabel(%s) = %s", (k, l) => expect(kindLabel(k)).toBe(l));

  it.each([
    ["disconnected", false, true, "连接中", "warn"], ["connected", true, true, "断开中", "warn"], ["connected", true, false, "已连接", "good"],
    ["connecting", false, false, "连接中", "accent"], ["disconnecting", false, false, "断开中", "warn"],
    ["failed", false, false, "连接失败", "bad"], ["", false, false, "未连接", "faint"],
  ])("state %s connected=%s busy=%s shows %s", (state, connected, busy, text, tone) =>
    expect(statusLook(state, connected, busy)).toEqual({ text, tone }));
});

describe("protocol column", () => {
  it.each([
    ["a lean row flagged reality", { id: "a", type: "vless", reality: true }, "vless+reality"],
    ["a whole node with reality settings", { id: "a", type: "vless", reality: { publicKey: "k" } }, "vless+reality"],
    ["a node without reality", { id: "a", type: "trojan", reality: null }, "trojan"],
    ["a node without a type", { id: "a" }, ""],
    ["the kernel's direct outbound", { id: "kernel:direct", kernelExit: "direct", direct: true }, "不经代理"],
    ["another group the kernel runs", { id: "kernel:g", kernelExit: "g", direct: false, type: "group" }, "内核出站"],
  ])("shows %s", (_, n, text) => expect(protocolText(n)).toBe(text));
});

describe("scores", () => {
  it.each([[{ quality: 101.6 }, 100], [{ quality: -3 }, 0], [{ latency: 250 }, 75], [{ latency: 5000 }, 0], [{}, 0], [undefined, 0]])(
    "nodeScore(%o) = %s", (t, s) => expect(nodeScore(t)).toBe(s));
  it.each([[undefined, 0, 100], [undefined, 400, 40], [undefined, 1000, 0], [{ quality: 77.4 }, 10, 77], [undefined, undefined, undefined]])(
    "healthScore(%o, %s) = %s", (t, latency, s) => expect(healthScore(t, latency)).toBe(s));
});

describe("dashboard state", () => {
  it("reads settings with their fallbacks and picks the selected node, else the first", () => {
    const subs = { subscriptions: [{ id: "a" }, { id: "b" }] };
    const s = toDashState({ connected: true, connectionState: "" }, subs, { mixedPort: 0, selectedNodeId: "b", systemProxy: true });
    expect(s).toMatchObject({ connectionState: "disconnected", node: { id: "b" } });
    expect(s.settings).toMatchObject({ mixedPort: 7890, tun: false, systemProxy: true, sniffEnabled: true, dnsHijack: true, dnsFakeIp: false });
    // Values of another kind than declared still fall back.
    expect(toDashState({}, subs, { mixedPort: "x" as never, selectedNodeId: "gone" }).node).toEqual({ id: "a" });
    expect(toDashState({}, { subscriptions: "no" as never }, {}).nodes).toEqual([]);
  });
});

describe("exit groups and rows", () => {
  it("orders groups with classifiers by priority ahead of those without, keeping the order otherwise", () => {
    const view = {
      strategies: [
        { id: "n1", name: "N1", members: [{}] },
        { id: "empty", name: "E", members: [], nodes: [] },
        { id: "c0", name: "C0", classifiers: [{}], members: [{}] },
        { id: "n2", name: "N2", nodes: [{ id: "x" }] },
        { id: "c5", name: "C5", classifiers: [{}], priority: 5, members: [{}], kind: "selector", groupKind: "urltest" },
      ],
    };
    const groups = exitGroups(view);
    expect(groups.map((g) => g.id)).toEqual(["c5", "c0", "n1", "n2"]);
    expect(groups[0].kind).toBe("urltest");
    expect(groups[3]).toMatchObject({ nodeCount: 1, memberNames: ["x"] });
  });

  const nodes = [
    { id: "1", name: "同名", server: "b" },
    { id: "2", name: "同名", server: "a" },
    { id: "3", name: "东京", server: "c" },
  ];
  const group = (memberNames: string[]): ExitGroup => ({ id: "g", name: "G", nodeCount: 0, classifierCount: 0, memberNames });

  it("hands nodes that share a name out one per occurrence", () => {
    expect(baseRows(group(["同名", "同名", "3", "missing"]), nodes).map((n) => n.id)).toEqual(["1", "2", "3"]);
    expect(baseRows(group(["missing"]), nodes)).toBe(nodes);
    expect(baseRows(undefined, nodes)).toBe(nodes);
  });

  it("sorts latency descending first with untested nodes on top, then ascending", () => {
    const tests: Record<string, { latency?: number }> = { "1": { latency: 80 }, "3": { latency: 20 } };
    const ctx = { test: (n: { id: string }) => tests[n.id], stats: () => ({ count: 0, up: 0, down: 0 }) };
    expect(sortRows(nodes, "latency", false, ctx).map((n) => n.id)).toEqual(["2", "1", "3"]);
    expect(sortRows(nodes, "latency", true, ctx).map((n) => n.id)).toEqual(["3", "1", "2"]);
    expect(sortRows(nodes, "server", true, ctx).map((n) => n.id)).toEqual(["2", "1", "3"]);
    // Equal keys keep the score pre-order: 3 (score 98) before 1 (92) before 2.
    expect(sortRows(nodes, "conns", false, ctx).map((n) => n.id)).toEqual(["3", "1", "2"]);
  });

  it("counts a connection for an exit by its tag, its outbound or the first chain element", () => {
    const conns = [
      { outTag: "A", upBytes: 1, downBytes: 2 },
      { out: "A", upBytes: 10 },
      { chains: ["A", "G"], downBytes: 100 },
      { chains: ["G", "A"], upBytes: 1000 },
    ];
    expect(exitStats(conns, "A")).toEqual({ count: 3, up: 11, down: 102 });
    const all = statsByExit([...conns, { outTag: "B", out: "B", chains: ["B"], upBytes: 5 }]);
    for (const name of ["A", "G", "B"]) expect(all.get(name), name).toEqual(exitStats([...conns, { outTag: "B", out: "B", chains: ["B"], upBytes: 5 }], name));
  });

  it("finds a node's test entry by id, else by name only where asked", () => {
    const index = indexTests({ k1: { id: "1", latency: 5 }, k2: { name: "东京", latency: 9 }, k3: { id: "1", latency: 7 } });
    expect(indexedTest(index, { id: "1" }, false)).toEqual({ id: "1", latency: 5 });
    expect(indexedTest(index, { id: "3", name: "东京" }, true)).toEqual({ name: "东京", latency: 9 });
    expect(indexedTest(index, { id: "3", name: "东京" }, false)).toBeUndefined();
  });
});

describe("traffic chart", () => {
  it("pads three buckets to fourteen and scales to the busiest past minute", () => {
    const mb = 1_048_576;
    const bars = chartBars({ history: [{ up: mb, down: mb }, { up: 0, down: 0 }, { up: 0, down: mb / 2 }], current: { up: 9 * mb, down: 0 } });
    expect(bars).toHaveLength(15);
    expect(bars.slice(0, 11).every((b) => b.up === 0 && b.down === 2)).toBe(true);
    expect(bars[11]).toMatchObject({ up: 48, down: 48, topRounded: "down" });
    expect(bars[13]).toMatchObject({ up: 0, down: 24 });
    expect(bars[14]).toMatchObject({ up: 96, down: 0, topRounded: "up", active: true });
  });
  it("draws fifteen empty bars without chart data", () => {
    expect(chartBars(undefined).map((b) => b.down)).toEqual(Array(15).fill(2));
  });
  it("takes only the last fourteen history buckets", () => {
    const history = Array.from({ length: 20 }, (_, i) => ({ up: 0, down: i === 0 ? 10 * 1_048_576 : 1_048_576 }));
    expect(chartBars({ history, current: { up: 0, down: 0 } })[0].down).toBe(96);
  });
});

describe("nodeVerdict", () => {
  it.each([
    [undefined, "untested"],
    [{ latency: 40, loss: 0 }, "up"],
    [{ entryLatency: 12, loss: 0 }, "up"],
    [{ latency: null, loss: 100 }, "down"],
    [{ latency: null, loss: null, error: "SOCKS5 握手失败" }, "down"],
    // A test that could not reach its target says nothing of the node, whatever else it carries.
    [{ latency: null, loss: null, unknown: true, error: "测试目标不可达，无法判断节点是否可用" }, "unknown"],
    [{ latency: null, loss: null }, "untested"],
  ])("%j is %s", (t, want) => expect(nodeVerdict(readNetTest(t))).toBe(want));
});
