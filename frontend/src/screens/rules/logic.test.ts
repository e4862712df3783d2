import { describe, expect, it } from "vitest";
import type { NodeRow } from "../../lib/host/api";
import {
  barWidth,
  classifierRecord,
  compiledRule,
  exitGroupText,
  filterClassifiers,
  filterPools,
  formatBytes,
  hitOrder,
  kindLabelOf,
  meterColor,
  outcomeOf,
  overviewOf,
  poolInput,
  poolView,
  regionCode,
  relationOf,
  sortPools,
  strategyHits,
  strategyOrder,
  strategyRecord,
  type StrategyDraft,
} from "./logic";

describe("classifiers", () => {
  const chain = [
    { id: "a", outbound: "direct", hits: 1 },
    { id: "b", outbound: "strategy", hits: 0 },
    { id: "c", outbound: "AI", hits: 4 },
    { id: "a", outbound: "block", hits: 7 },
  ];
  const users = ["a", "b", "c", "d"].map((id) => ({ id, type: "域名", value: id }));

  it("binds a classifier to the last compiled rule with its id", () => {
    expect(compiledRule(chain, "a")).toEqual({ id: "a", outbound: "block", hits: 7 });
    expect(compiledRule(chain, "d")).toBeUndefined();
  });

  it.each([
    ["全部", ["a", "b", "c", "d"]],
    ["拦截", ["a"]],
    ["直连", []],
    ["代理", ["b"]],
    ["未绑定", ["d"]],
  ] as const)("the %s chip keeps %j", (chip, ids) => {
    expect(filterClassifiers(users, chain, chip).map((u) => u.id)).toEqual(ids);
  });

  it.each([
    [{ action: "reject", outbound: "direct" }, "拦截"],
    [{ action: "route", outbound: "strategy" }, "代理"],
    [{ action: "route", outbound: "AI" }, "AI"],
    [{ action: "hijack-dns" }, "DNS 劫持"],
    [{ outbound: "" }, "代理"],
  ])("outcome of %j reads %s", (rule, text) => {
    expect(outcomeOf(rule).text).toBe(text);
  });

  it("names the referencing strategy even when the classifier is not compiled", () => {
    const strategies = [{ name: "AI", classifiers: [{ type: "user_rule", ref: "d" }] }, { name: "Old", classifierRef: "b" }];
    expect(relationOf({ id: "d" }, undefined, strategies).text).toBe("AI");
    expect(relationOf({ id: "b" }, chain[1], strategies).text).toBe("Old");
    expect(relationOf({ id: "x" }, undefined, strategies)).toEqual({ text: "未引用", tone: "faint" });
    expect(relationOf({ id: "c" }, chain[2], []).text).toBe("代理");
  });

  it("saves the kept rows over the stored record, dropping blank ones", () => {
    const stored = { id: "r1", name: "旧", type: "域名", value: "x", action: "block", source: "tpl", sourceTemplateId: "t", createdAt: "c" };
    const r = classifierRecord(stored, " 新 ", "and", [
      { type: "域名后缀", value: "  " },
      { type: "域名关键词", value: "ads" },
    ]);
    expect(r).toEqual({
      rule: { id: "r1", name: "新", type: "域名关键词", value: "ads", conditions: [{ type: "域名关键词", value: "ads" }], logic: "and", action: "block", source: "tpl", sourceTemplateId: "t", createdAt: "c" },
    });
    expect(classifierRecord(undefined, " ", "or", [])).toEqual({ error: "请填写流分类名称" });
    expect(classifierRecord(undefined, "n", "or", [{ type: "域名", value: " " }])).toEqual({ error: "请至少添加一条匹配条件" });
  });

  it("orders by hits, equal counts keeping their place", () => {
    expect(hitOrder(users, chain)).toEqual(["a", "c", "b", "d"]);
    expect(hitOrder(users, [])).toEqual(["a", "b", "c", "d"]);
  });

  it("derives an overview when the host sends none", () => {
    const o = overviewOf({ rules: [{}, {}], presets: [{}], availableNodes: [{ reachable: true, tested: true }, { tested: true, reachable: false }, { tested: false }] });
    expect(o).toMatchObject({ classifiers: 2, behaviors: 6, pools: 1, nodes: { total: 3, healthy: 1, warning: 1, untested: 1 }, health: 100 });
  });

  it.each([
    [100, "oklch(0.6 0.12 160)"],
    [85, "oklch(0.72 0.08 160)"],
    [50, "oklch(0.72 0.14 100)"],
    [0, "oklch(0.56 0.16 25)"],
  ])("meter colour at %d", (v, c) => {
    expect(meterColor(v)).toBe(c);
  });
});

describe("strategies", () => {
  const draft = (p: Partial<StrategyDraft> = {}): StrategyDraft => ({
    name: "S",
    note: "",
    priority: 100,
    enabled: true,
    members: [{ type: "exit", ref: "n1" }],
    bindings: [],
    behaviour: undefined,
    behaviourChosen: false,
    target: "",
    ...p,
  });
  const stored = {
    id: "s1",
    name: "S",
    kind: "urltest",
    tag: "t",
    selectedMemberId: "n1",
    sourceTemplateId: "tpl",
    classifiers: [{ type: "user_rule", ref: "r" }],
    behavior: "route",
    target: "pool",
    routeOptions: { x: 1 },
    nodes: [{ id: "n1", name: "N1" } as NodeRow],
    nodeCount: 1,
    groupKind: "urltest",
    createdAt: "c",
  };

  it("keeps the kind and every member the editor does not show", () => {
    const r = strategyRecord(stored, draft({ bindings: [{ type: "user_rule", ref: "r" }], behaviour: "route", target: "pool" }), "now");
    expect(r).toEqual({
      strategy: {
        id: "s1", name: "S", kind: "urltest", tag: "t", selectedMemberId: "n1", sourceTemplateId: "tpl",
        classifiers: [{ type: "user_rule", ref: "r" }], behavior: "route", target: "pool", routeOptions: { x: 1 },
        members: [{ type: "exit", ref: "n1" }], enabled: true, priority: 100, note: "", createdAt: "c", updatedAt: "now",
      },
    });
  });

  it.each([
    ["a new strategy", undefined, draft(), "selector"],
    ["an unbound stored one", { id: "s", kind: "urltest" }, draft(), "urltest"],
    ["a chosen proxy behaviour", { id: "s", kind: "urltest" }, draft({ bindings: [{ type: "rule_set", ref: "x" }], behaviour: "fallback", behaviourChosen: true }), "fallback"],
    ["a chosen direct behaviour", { id: "s", kind: "smart" }, draft({ bindings: [{ type: "rule_set", ref: "x" }], behaviour: "direct", behaviourChosen: true }), "smart"],
  ])("kind of %s", (_, original, d, kind) => {
    const r = strategyRecord(original, d, "now");
    expect("strategy" in r && r.strategy.kind).toBe(kind);
  });

  it("drops behaviour, target and options when every binding goes", () => {
    const r = strategyRecord(stored, draft(), "now");
    expect("strategy" in r && r.strategy).not.toHaveProperty("behavior");
    expect("strategy" in r && r.strategy).not.toHaveProperty("target");
    expect("strategy" in r && r.strategy).not.toHaveProperty("routeOptions");
    expect("strategy" in r && r.strategy).toMatchObject({ tag: "t", selectedMemberId: "n1" });
  });

  it("refuses a nameless or memberless proxy strategy", () => {
    expect(strategyRecord(undefined, draft({ name: " " }), "n")).toEqual({ error: "请输入流策略名称" });
    expect(strategyRecord(undefined, draft({ members: [] }), "n")).toEqual({ error: "代理类流行为需要至少选择一个成员或一个出口组" });
    expect("strategy" in strategyRecord(undefined, draft({ members: [], bindings: [{ type: "rule_set", ref: "x" }], behaviour: "block" }), "n")).toBe(true);
  });

  it("orders by priority, then by oldest update, missing priority as 0", () => {
    const list = [
      { name: "a", priority: 5, updatedAt: "2" },
      { name: "b" },
      { name: "c", priority: 5, updatedAt: "1" },
      { name: "d", priority: 9 },
    ];
    expect(strategyOrder(list).map((s) => s.name)).toEqual(["d", "c", "a", "b"]);
  });

  it.each([
    ["urltest", "自动"],
    ["selector", "手动"],
    ["load-balance", "负载均衡"],
    ["loadbalance", "自动"],
    ["chain", "自动"],
    ["故障转移", "故障转移"],
  ])("kind %s reads %s", (kind, label) => {
    expect(kindLabelOf(kind)).toBe(label);
  });

  it("counts hits from user-rule bindings, else from the outbound tally", () => {
    const rules = [{ id: "r1", hits: 3 }, { id: "r2", hits: 4 }, { id: "r1", hits: 1 }];
    expect(strategyHits({ classifiers: [{ type: "user_rule", ref: "r1" }] }, rules, {})).toBe(4);
    expect(strategyHits({ classifiers: [{ type: "rule_set", ref: "geo" }], tag: "T" }, rules, { T: 0 })).toBe(0);
    expect(strategyHits({ name: "N" }, rules, {})).toBeUndefined();
  });

  it("names exit groups by strategy, template group or itself", () => {
    const all = [{ id: "tplstrategy_x_2", name: "模板组" }, { id: "s", name: "AI" }];
    expect(["", "direct", "s", "AI", "tplgrp_x_2", "tplgrp_y_2", "池"].map((v) => exitGroupText(v, all))).toEqual(["无", "直连", "AI", "AI", "模板组", "tplgrp_y_2", "池"]);
  });
});

describe("exit pools", () => {
  const nodes = new Map(
    [
      { id: "a", name: "A", type: "vless", server: "A.example", port: 1, region: "香港" },
      { id: "b", name: "B", type: "vless", server: "b.example", port: 2 },
    ].map((n) => [n.id, n]),
  );
  const tests = { "vless|a.example|1": { latency: 41 }, "vless|b.example|2": { latency: null } };

  it("averages the members that answered and drops unknown ids", () => {
    expect(poolView({ nodeIds: ["a", "b", "gone"] }, nodes, tests)).toMatchObject({ healthy: 1, total: 2, avg: 41 });
    expect(poolView({ nodeIds: ["b"] }, nodes, tests).avg).toBeUndefined();
  });

  it("sorts tested pools first and filters by search and health", () => {
    const views = [poolView({ name: "乙", nodeIds: ["b"] }, nodes, tests), poolView({ name: "甲", nodeIds: ["a"] }, nodes, tests)];
    expect(sortPools(views).map((v) => v.pool.name)).toEqual(["甲", "乙"]);
    expect(filterPools(views, " 香港 ", "all").map((v) => v.pool.name)).toEqual(["甲"]);
    expect(filterPools(views, "", "unhealthy").map((v) => v.pool.name)).toEqual(["乙"]);
  });

  it.each([
    ["", "GL"],
    ["其他", "GL"],
    ["美国", "US"],
    ["美国 01", "GL"],
    ["Tokyo jp-2", "JP"],
    ["london UK", "GB"],
    ["japan", "GL"],
  ])("region %j shows %s", (region, code) => {
    expect(regionCode(region)).toBe(code);
  });

  it("sends back the region and drops the node a non-choosing mode does not use", () => {
    const pool = { id: "p", name: "港", mode: "select", nodeIds: ["a"], region: "香港", autoGenerated: true, selectedNodeId: "a" };
    expect(poolInput(pool, " 港 ", "urltest", ["a"], "a")).toEqual({
      input: { id: "p", name: "港", mode: "urltest", nodeIds: ["a"], region: "香港", autoGenerated: true },
    });
    expect(poolInput(undefined, "x", "smart", ["a"], "a")).toEqual({ input: { name: "x", mode: "smart", nodeIds: ["a"], selectedNodeId: "a" } });
    expect(poolInput(undefined, " ", "urltest", ["a"], "")).toEqual({ error: "请填写预设名称" });
    expect(poolInput(undefined, "x", "urltest", [], "")).toEqual({ error: "至少选择一个节点" });
  });
});

describe("hit figures", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [150 * 1024, "150 KB"],
    [5 * 1024 ** 4, "5.0 TB"],
  ])("%d bytes read %s", (b, t) => {
    expect(formatBytes(b)).toBe(t);
  });

  it("caps a bar past the first row's count at full width", () => {
    expect(barWidth(50, 100)).toBe(50);
    expect(barWidth(300, 100)).toBe(100);
    expect(barWidth(3, 0)).toBe(100);
  });
});
