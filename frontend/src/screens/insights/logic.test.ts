import { describe, expect, it } from "vitest";
import {
  availability,
  availabilityTone,
  classifyLogLine,
  describeChain,
  describeRule,
  filterGroups,
  formatBytes,
  formatSpeed,
  groupByHost,
  leakSections,
  leakVerdict,
  mainDirection,
  mergeConnections,
  periodTotal,
  privacyRows,
  ruleSetLabel,
  sortGroups,
  utcText,
  type Sample,
} from "./logic";

describe("figures", () => {
  it.each([
    [0, "0 B"], [-5, "0 B"], [NaN, "0 B"], [Infinity, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"],
    [150 * 1024, "150 KB"], [5 * 1024 ** 4, "5.0 TB"], [2000 * 1024 ** 4, "2000 TB"],
    // Figures that arrive as text still read as their number.
    ["2048", "2.0 KB"], ["", "0 B"], ["many", "0 B"],
  ])("formatBytes(%s) is %s", (n, t) => expect(formatBytes(n)).toBe(t));
  it.each([[500, "500 B/s"], [2048, "2.0 KB/s"], [3 * 1048576, "3.00 MB/s"]])("formatSpeed(%d) is %s", (n, t) =>
    expect(formatSpeed(n)).toBe(t));

  it("the period word picks today's, the 7-day or the 30-day total", () => {
    const d = { todayTotal: 1, range: { total7d: 7, total30d: 30 } };
    expect([periodTotal(d, "今日"), periodTotal(d, "7 天"), periodTotal(d, "30 天")]).toEqual([1, 7, 30]);
  });

  it.each([
    [{ proxy: 0, direct: 0, block: 0 }, "代理时段最高"],
    [{ proxy: 1, direct: 1, block: 1 }, "代理时段最高"],
    [{ proxy: 0, direct: 2, block: 2 }, "直连时段最高"],
    [{ proxy: 0, direct: 1, block: 2 }, "拦截时段最高"],
  ])("main direction of %j", (by, t) => expect(mainDirection(by)).toBe(t));

  it.each([
    [0.3, 99.7, "good"], [0.8, 99.2, "warn"], [1.5, 98.5, "bad"], [undefined, undefined, "bad"], [120, 0, "bad"],
  ])("loss %s gives availability %s (%s)", (loss, a, tone) => {
    expect(availability(loss)).toBe(a);
    expect(availabilityTone(availability(loss))).toBe(tone);
  });
});

describe("rules and chains in the program's words", () => {
  it.each([
    ["geosite_cn", "国内域名"], ["geosite_private", "私有网络"], ["geosite_category-ads-all", "广告拦截"],
    ["geosite_google@cn", "Google@cn"], ["geosite_openai", "Openai"], ["geoip_cn", "国内IP"], ["geoip_private", "私有IP"],
    ["geoip_jp", "JP"], ["rs_my_list", "list"], ["a/b_c", "c"], ["plain", "plain"],
  ])("rule set %s is %s", (tag, label) => expect(ruleSetLabel(tag)).toBe(label));

  it.each([
    ["—", { ruleSet: "—", classifier: "—", behavior: "—" }],
    ["final", { ruleSet: "—", classifier: "默认", behavior: "默认" }],
    ["rule_set=geosite_cn => route(direct)", { ruleSet: "国内域名", classifier: "规则集", behavior: "直连" }],
    ["rule_set=geosite_cn rule_set=geoip_cn|x => route(block)", { ruleSet: "国内域名 / 国内IP", classifier: "规则集", behavior: "拦截" }],
    ["domain_suffix=a.com domain_suffix=b.com => route(Proxy)", { ruleSet: "a.com / b.com", classifier: "域名后缀", behavior: "代理" }],
    ["ip_cidr=10.0.0.0/8 => reject", { ruleSet: "10.0.0.0/8", classifier: "IP段", behavior: "拒绝" }],
    ["protocol=dns => hijack-dns", { ruleSet: "protocol=dns", classifier: "其他", behavior: "DNS" }],
    ["network=udp port=443 source_port=1234 => sniff", { ruleSet: "network=udp port=443 source_po…", classifier: "其他", behavior: "旁路" }],
  ])("%s", (rule, want) => expect(describeRule(rule)).toEqual(want));

  it.each([
    ["direct", [], { strategy: "—", exit: "直连" }],
    ["x", ["block"], { strategy: "—", exit: "拦截" }],
    ["x", ["HK 01", "tplgrp_a_b_Auto", "GLOBAL", "tplstrategy_main"], { strategy: "Auto › tplstrategy_main", exit: "HK 01" }],
  ])("chain of %s %j", (out, chains, want) => expect(describeChain(out, chains)).toEqual(want));
});

describe("live connections", () => {
  const c = (id: string, host: string, up: number, down: number, out = "proxy") => ({ id, host, upBytes: up, downBytes: down, out });

  it("gives speeds from the second poll and keeps closed connections", () => {
    let samples = new Map<string, Sample>();
    let m = mergeConnections([], samples, [c("1", "a", 0, 0), c("2", "b", 0, 0)], 1000);
    expect(m.merged[0].downSpeedBps).toBeUndefined();
    m = mergeConnections(m.merged, m.samples, [c("1", "a", 1024, 4096)], 3000);
    expect(m.merged.map((x) => x.id)).toEqual(["1", "2"]);
    expect(m.merged[0]).toMatchObject({ upSpeedBps: 512, downSpeedBps: 2048, downSpeed: "2.0 KB/s" });
    samples = m.samples;
    expect(samples.has("2")).toBe(false);
  });

  it("keeps at most 1,000 entries", () => {
    const many = Array.from({ length: 1200 }, (_, i) => c(String(i), "h" + i, 0, 0));
    expect(mergeConnections([], new Map(), many, 0).merged.length).toBe(1000);
  });

  it("sums a host's connections into one row", () => {
    const g = groupByHost([
      { ...c("1", "a", 1024, 1024), upSpeedBps: 100, downSpeedBps: 0 },
      { ...c("2", "a", 1024, 1024), upSpeedBps: 100 },
      c("3", "b", 1, 1),
    ]);
    expect(g.length).toBe(2);
    expect(g[0]).toMatchObject({ count: 2, up: "2.0 KB", down: "2.0 KB", upSpeed: "200 B/s" });
    expect(g[0]).not.toHaveProperty("downSpeed");
  });

  it("filters by direction and search, and sorts stably", () => {
    const rows = [
      { host: "a", out: "direct", exit: "直连", downBytes: 5 },
      { host: "b", out: "block", exit: "拦截", downBytes: 5 },
      { host: "c", out: "HK", exit: "HK", downBytes: 9, process: "Chrome" },
    ];
    expect(filterGroups(rows, "代理", "").map((r) => r.host)).toEqual(["c"]);
    expect(filterGroups(rows, "直连", "").map((r) => r.host)).toEqual(["a"]);
    expect(filterGroups(rows, "全部", " chrome ").map((r) => r.host)).toEqual(["c"]);
    expect(sortGroups(rows, "downBytes", "desc").map((r) => r.host)).toEqual(["c", "a", "b"]);
    expect(sortGroups(rows, "host", "desc").map((r) => r.host)).toEqual(["c", "b", "a"]);
  });

  it.each([
    ["dial tcp 1.2.3.4:443: i/o timeout", "错误"],
    ["outbound/block[block]: error blocked", "信息"],
    ["connection refused", "错误"],
    ["DEPRECATED: old field", "警告"],
    ["tcp server started", "信息"],
    ["udp: packet", "信息"],
    ["something else", "调试"],
    ["timeouts are fine", "调试"],
  ])("log line %j is %s", (line, level) => expect(classifyLogLine(line)).toBe(level));
});

describe("leak test", () => {
  it("reads the older flat list as one section and judges all rows", () => {
    const s = leakSections({ result: [{ name: "DNS", ok: true, detail: "ok" }, { name: "IPv6", ok: false, detail: "open" }] });
    expect(s).toEqual([{ title: "检测项", rows: [
      { name: "DNS", status: "pass", value: "ok", detail: "" },
      { name: "IPv6", status: "risk", value: "open", detail: "" },
    ] }]);
    expect(leakVerdict(s)).toEqual({ overall: "risk", overallText: "未发现泄漏，存在 1 项风险" });
    expect(leakVerdict([{ title: "x", rows: [] }])).toEqual({ overall: "clean", overallText: "未发现明显泄漏" });
    expect(leakVerdict([{ title: "x", rows: [{ name: "a", status: "leak", value: "", detail: "" }] }]).overallText).toBe("检测到 1 处泄漏");
  });

  const own = { offset: 19800, zone: "Asia/Kolkata", language: "zh-CN" };
  it.each([
    [null, null, "WebRTC", "info"],
    [{ srflx: ["x.local"], host: [] }, null, "WebRTC 公网暴露", "pass"],
    [{ srflx: ["203.0.113.9"], host: [] }, { ip: "203.0.113.9" }, "WebRTC 公网暴露", "pass"],
    [{ srflx: ["198.51.100.1"], host: [] }, { ip: "203.0.113.9" }, "WebRTC 公网暴露", "leak"],
  ])("a probe %j against the exit %j", (probe, egress, name, status) => {
    const rows = privacyRows(probe, egress, own);
    expect(rows[0]).toMatchObject({ name, status });
  });

  it("compares the zones and names the offset with its fraction", () => {
    expect(utcText(19800)).toBe("UTC+5.5");
    expect(utcText(-18000)).toBe("UTC-5");
    const rows = privacyRows({ srflx: [], host: ["a.local"] }, { ip: "1.1.1.1", offset: 32400, timezone: "Asia/Tokyo", countryCode: "JP" }, own);
    expect(rows.map((r) => r.name)).toEqual(["WebRTC 公网暴露", "WebRTC 局域网", "时区", "语言"]);
    expect(rows[1].status).toBe("pass");
    expect(rows[2]).toMatchObject({ status: "risk", value: "Asia/Kolkata (UTC+5.5)", detail: "出口时区 Asia/Tokyo (UTC+9)，地区特征不一致" });
    expect(rows[3]).toMatchObject({ value: "zh-CN", detail: "出口地区 JP" });
    expect(privacyRows(null, null, own)[1]).toMatchObject({ name: "时区", status: "info", detail: "无出口数据，未比对" });
  });
});
