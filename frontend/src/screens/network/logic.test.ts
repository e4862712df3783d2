import { describe, expect, it } from "vitest";
import {
  currentNode,
  defaultEntry,
  editedPort,
  editorFrom,
  exitEntries,
  generatePassword,
  isCurrentExit,
  memberScore,
  modeChangeRecord,
  normalizeExitMode,
  onlineDevices,
  portDigits,
  presetMode,
  saveDefaultPlan,
  shownNode,
  summaryEntries,
  summaryNetState,
  toNetState,
  type EditorState,
  type ExitEntry,
  type ExitStrategy,
  type NetState,
  type Pool,
} from "./logic";
import type { ExitsSummary } from "../../lib/host/commands.gen";

const nodes = ["a", "b", "c"].map((id) => ({ id, name: id.toUpperCase(), type: "vless", server: `${id}.x`, port: 1 }));
const net = (settings: object = {}) => toNetState({ activeGroups: ["tagged"] }, { subscriptions: nodes }, settings);

describe("exit modes", () => {
  it.each([
    ["自动", "urltest", "urltest"],
    ["SMART", "smart", "smart"],
    ["select", "selector", "select"],
    ["手动", "selector", "select"],
    ["loadbalance", "load-balance", "loadbalance"],
    ["Custom", "Custom", "Custom"],
  ])("%s normalises to %s and is stored in a pool as %s", (w, n, p) => {
    expect(normalizeExitMode(w)).toBe(n);
    expect(presetMode(w)).toBe(p);
  });
});

describe("exit list", () => {
  it("names a default pool that is gone 全部订阅 with every node, while the editor keeps the id and refuses to save", () => {
    const s = net({ defaultPresetId: "preset_gone" });
    const e = defaultEntry(s, []);
    expect(e).toMatchObject({ id: "preset_gone", name: "全部订阅", nodeCount: 3 });
    const ed = editorFrom(s, []);
    expect(ed).toMatchObject({ source: "preset", presetId: "preset_gone" });
    expect(saveDefaultPlan(ed, [])).toEqual({ error: "请选择出口池" });
  });

  it("lists strategies with nodes by priority then name, then the default entry", () => {
    const st = [
      { id: "1", name: "乙", priority: 1, nodes: [nodes[0]], nodeCount: 1 },
      { id: "2", name: "甲", priority: 1, nodes: [nodes[1]], nodeCount: 1 },
      { id: "3", name: "空", priority: 9, nodes: [], nodeCount: 0 },
      { id: "4", name: "无优先级", nodes: [nodes[2]], nodeCount: 1 },
    ];
    expect(exitEntries(net(), st, []).map((e) => e.name)).toEqual(["甲", "乙", "无优先级", "全部订阅"]);
    expect(exitEntries(toNetState({}, { subscriptions: [] }, {}), [], [])).toEqual([]);
  });

  it("marks a strategy current when its nodes and mode equal the stored group", () => {
    const s = net({ strategyGroup: ["b", "a"], strategyMode: "自动" });
    const [st] = exitEntries(s, [{ id: "s", kind: "urltest", nodes: [nodes[0], nodes[1]], nodeCount: 2 }], []);
    expect(isCurrentExit(st, s)).toBe(true);
    expect(isCurrentExit({ ...st, kind: "selector" }, s)).toBe(false);
    expect(isCurrentExit(defaultEntry(s, []), s)).toBe(true);
  });

  it("marks the current strategy by its id, and reads a group of every node by name", () => {
    const s = net({ currentStrategyId: "s2", strategyGroup: null, strategyMode: null });
    const list = exitEntries(s, [
      { id: "s1", kind: "urltest", nodes: [nodes[0]], nodeCount: 1 },
      { id: "s2", kind: "urltest", nodes: [nodes[1]], nodeCount: 1 },
    ], []);
    expect(list.filter((e) => !e.isDefault && isCurrentExit(e, s)).map((e) => e.id)).toEqual(["s2"]);
    const all = net({ strategyGroup: "all", strategyMode: "fallback" });
    expect(all.group).toEqual({ mode: "fallback", nodeIds: ["a", "b", "c"] });
    expect(defaultEntry(all, []).kind).toBe("fallback");
  });

  it("shows the picked member, the network node for a choosing default, else the first", () => {
    const s = net({ selectedNodeId: "c", strategyGroup: ["a"], strategyMode: "selector" });
    expect(currentNode(defaultEntry(s, []), s)?.id).toBe("c");
    const auto = net({ strategyGroup: ["a"], strategyMode: "urltest" });
    expect(currentNode({ ...defaultEntry(auto, []), selectedMemberId: undefined }, auto)).toBeUndefined();
    const [st] = exitEntries(s, [{ id: "s", kind: "urltest", nodes: [nodes[1], nodes[2]], nodeCount: 2 }], []);
    expect(currentNode(st, s)?.id).toBe("b");
  });

  it.each([
    ["a member by its name", { st: "C" }, "C"],
    ["direct in words, never the stored member", { st: "direct" }, "直连"],
    ["another group by its strategy's name", { st: "other-tag" }, "其他"],
    ["the stored member while the kernel says nothing", {}, "B"],
    ["the default exit as default-pool or strategy", { strategy: "A" }, "A"],
  ])("shows what the kernel runs in a group: %s", (_, picks, name) => {
    const s = net({ selectedNodeId: "c", strategyGroup: ["a", "b", "c"], strategyMode: "selector" });
    const strategies = [
      { id: "s", name: "S", tag: "st", kind: "selector", nodes: [nodes[1], nodes[2]], nodeCount: 2, selectedMemberId: "b" },
      { id: "o", name: "其他", tag: "other-tag" },
    ];
    const [st, dflt] = exitEntries(s, strategies, []);
    const entry = "strategy" in picks ? dflt : st;
    expect(shownNode(entry, s, picks as Record<string, string>, strategies)?.name).toBe(name);
  });

  it.each([
    [{ latency: 150 }, 50],
    [{ latency: 300 }, 0],
    [{ latency: 900 }, 0],
    [{ quality: 104.6, latency: 10 }, 100],
    [{}, undefined],
  ])("member score of %j is %s", (t, s) => {
    expect(memberScore(t)).toBe(s);
  });
});

describe("the exit list from the summary", () => {
  // The summary as the host answers it for these strategies, settings and pools.
  const summaryOf = (strategies: ExitStrategy[], settings: Record<string, unknown>, pools: Pool[]): ExitsSummary => {
    const group = settings.strategyGroup === "all" ? nodes.map((n) => n.id) : Array.isArray(settings.strategyGroup) ? (settings.strategyGroup as string[]) : [];
    const pool = pools.find((p) => p.id === settings.defaultPresetId);
    const inPool = pool ? nodes.filter((n) => pool.nodeIds.includes(n.id)) : [];
    const pick = pool?.selectedNodeId ?? settings.selectedNodeId;
    return {
      strategies: strategies.map(({ nodes: ns = [], ...s }) => ({
        ...s,
        memberCount: ns.length,
        nodeCount: ns.length,
        groupKind: null,
        shownNode: s.selectedMemberId ? ns.find((n) => n.id === s.selectedMemberId) : ns[0],
        groupMatch: group.length > 0 && ns.length === group.length && ns.every((n) => group.includes(n.id)),
      })) as ExitsSummary["strategies"],
      nodeCount: nodes.length,
      node: nodes.find((n) => n.id === settings.selectedNodeId) ?? nodes[0],
      defaultPool: pool && { ...pool, nodeCount: inPool.length, node: inPool.find((n) => n.id === pick) },
    };
  };
  // What a row shows.
  const rows = (entries: ExitEntry[], s: NetState, strategies: ExitStrategy[]) =>
    entries.map((e) => [e.name, e.kind, e.nodeCount, shownNode(e, s, {}, strategies)?.name, isCurrentExit(e, s)]);
  const strategies: ExitStrategy[] = [
    { id: "ab", name: "AB", kind: "urltest", priority: 2, nodes: [nodes[0], nodes[1]], nodeCount: 2 },
    { id: "picked", name: "Picked", kind: "selector", nodes: [nodes[1], nodes[2]], nodeCount: 2, selectedMemberId: "c" },
    { id: "stale", name: "Stale", kind: "selector", nodes: [nodes[0]], nodeCount: 1, selectedMemberId: "b" },
    { id: "none", name: "None", kind: "selector", nodes: [], nodeCount: 0 },
  ];
  const pools: Pool[] = [
    { id: "p", name: "池", mode: "select", nodeIds: ["c", "a", "gone"], selectedNodeId: "a" },
    { id: "q", name: "无选", mode: "smart", nodeIds: ["b", "c"] },
  ];
  it.each([
    ["every node, automatic", {}],
    ["a selector default with its node", { strategyGroup: "all", strategyMode: "selector", selectedNodeId: "b" }],
    ["a group that equals a strategy's nodes", { strategyGroup: ["b", "a"], strategyMode: "urltest" }],
    ["the current strategy by id", { currentStrategyId: "picked", strategyGroup: ["b", "c"], strategyMode: "selector" }],
    ["a pool with its pick", { defaultPresetId: "p", selectedNodeId: "b" }],
    ["a pool without one, the settings' node in it", { defaultPresetId: "q", selectedNodeId: "c" }],
    ["a pool that is gone", { defaultPresetId: "gone", strategyMode: "smart", selectedNodeId: "a" }],
    ["direct", { defaultPresetId: "__direct__", selectedNodeId: "a" }],
  ])("shows what the whole answers show: %s", (_, settings: Record<string, unknown>) => {
    const whole = net(settings);
    const summary = summaryOf(strategies, settings, pools);
    const light = summaryNetState({ activeGroups: ["tagged"] }, summary, settings);
    expect(rows(summaryEntries(light, summary), light, summary.strategies)).toEqual(rows(exitEntries(whole, strategies, pools), whole, strategies));
  });

  it("lists nothing before there are nodes", () => {
    const summary = { strategies: [], nodeCount: 0 };
    expect(summaryEntries(summaryNetState({}, summary, {}), summary)).toEqual([]);
  });
});

describe("default exit editor", () => {
  const base: EditorState = { source: "nodes", presetId: undefined, nodeIds: ["a"], mode: "selector", defaultNode: "b" };

  it("opens on 自动 for a stored selector group", () => {
    expect(editorFrom(net({ strategyGroup: ["a"], strategyMode: "selector", selectedNodeId: "b" }), [])).toMatchObject({ source: "all", mode: "urltest", defaultNode: "b" });
  });

  it("writes the custom pool without a default node that is no longer checked", () => {
    expect(saveDefaultPlan(base, [])).toEqual({
      call: "upsertThenApply",
      input: { id: "preset_custom_default", name: "自定义出口", mode: "select", nodeIds: ["a"] },
    });
    expect(saveDefaultPlan({ ...base, nodeIds: [] }, [])).toEqual({ error: "请至少选择一个出口节点" });
  });

  it("keeps a region pool one when it becomes the default", () => {
    const pool = { id: "p", name: "港", mode: "urltest", nodeIds: ["a"], region: "香港", autoGenerated: true, selectedNodeId: "a", updatedAt: "x" };
    expect(saveDefaultPlan({ ...base, source: "preset", presetId: "p", mode: "urltest" }, [pool])).toEqual({
      call: "upsertThenApply",
      input: { id: "p", name: "港", mode: "urltest", nodeIds: ["a"], region: "香港", autoGenerated: true },
    });
  });

  it.each([
    [{ source: "all", mode: "load-balance", defaultNode: "b" }, { call: "setDefaultStrategy", mode: "loadbalance", memberId: undefined }],
    [{ source: "all", mode: "smart", defaultNode: "b" }, { call: "setDefaultStrategy", mode: "smart", memberId: "b" }],
    [{ source: "block" }, { call: "applyDefaultPreset", id: "__block__" }],
  ])("saves %j as %j", (patch, plan) => {
    expect(saveDefaultPlan({ ...base, ...patch } as EditorState, [])).toEqual(plan);
  });

  it("a mode change keeps the strategy's own members", () => {
    const r = modeChangeRecord({ id: "s", kind: "urltest", tag: "t", selectedMemberId: "a", note: "n", nodes: [], nodeCount: 0, groupKind: "x" }, "fallback", "now");
    expect(r).toEqual({ id: "s", kind: "fallback", tag: "t", selectedMemberId: "a", note: "n", enabled: true, priority: 100, createdAt: "now", updatedAt: "now" });
  });
});

describe("LAN sharing", () => {
  it.each([
    ["", 7891, true],
    ["0", 0, false],
    ["70000", 70000, false],
    ["8080", 8080, true],
  ])("port text %j is %d (valid %s)", (t, p, v) => {
    expect(editedPort(t)).toEqual({ port: p, valid: v });
  });

  it("keeps only digits, at most five", () => {
    expect(portDigits("7a8-9:01234")).toBe("78901");
  });

  it("makes a 16-character password from the random source, redrawing bytes past the alphabet", () => {
    const bytes = [255, 250, ...Array.from({ length: 30 }, (_, i) => i)];
    const p = generatePassword(() => Uint8Array.from(bytes));
    expect(p).toHaveLength(16);
    expect(p.startsWith("AB")).toBe(true);
    expect(generatePassword()).toMatch(/^[A-Za-z0-9]{16}$/);
  });

  it("lists each outside address once, naming it by its first record", () => {
    const conns = [
      { sourceIp: "10.0.0.2", process: "" },
      { sourceIp: "10.0.0.2", process: "C:\\Apps\\android-helper.exe" },
      { sourceIp: "127.0.0.5" },
      { sourceIp: "::1" },
      { sourceIp: "" },
      { sourceIp: "10.0.0.3", process: "/usr/bin/linux-agent" },
      ...Array.from({ length: 25 }, (_, i) => ({ sourceIp: `10.1.0.${i}` })),
    ];
    const d = onlineDevices(conns);
    expect(d).toHaveLength(20);
    expect(d[0]).toMatchObject({ ip: "10.0.0.2", type: "Android", name: "未知设备" });
    expect(d[1]).toMatchObject({ ip: "10.0.0.3", type: "Linux", name: "linux-agent" });
  });
});
