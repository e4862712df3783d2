import { describe, expect, it } from "vitest";
import {
  PRESETS,
  applyMessage,
  documentPreview,
  linkTemplateName,
  breakdownBars,
  currentPreset,
  recordPreview,
  templateSource,
  templateSubline,
  templateTitle,
  traceTarget,
  triggerRows,
  unlockCounters,
  unlockCsv,
} from "./logic";

describe("routing templates", () => {
  it.each([
    ["%E5%A4%87%E7%94%A8", "备用"],
    ["100%", "100%"],
    ["%E5%A4", "%E5%A4"],
    ["", "Zephlin 路由模板"],
    [undefined, "Zephlin 路由模板"],
  ])("title of %j is %s", (n, t) => expect(templateTitle(n)).toBe(t));

  it("reads counts as 0 when missing and names the source", () => {
    expect(templateSubline({ mode: "x", importedAt: "2026-12-19T02:03:04.567Z" })).toBe(
      "未识别（模板格式可能不兼容） · 0 条流分类 / 0 个流行为 /0 个流策略组 · 导入于 2026-12-19 02:03:04",
    );
    expect(templateSubline({ mode: "rule", counts: { rules: 2 }, sourceSubscriptionName: "S" })).toContain(" · 来源：S");
  });

  it("maps a record to what the human view reads", () => {
    const p = recordPreview({
      mode: "whitelist",
      isCurrent: true,
      ruleLayers: { features: { tun: true, fakeIp: true }, importedRules: [1, 2, 3], importedRuleSets: [{ name: "ads" }],
        importedStrategies: [{ name: "Auto", kind: "urltest", nodeNames: ["a", "b"] }] },
    });
    expect(p).toEqual({
      settings: { mode: "whitelist", dns: { tun: true, fakeIp: true }, tun: true },
      rules: 3, ruleProviders: ["ads"], proxyGroups: [{ name: "Auto", type: "urltest", proxies: 2 }], applied: true,
    });
  });

  it("reads a parsed Clash document as a preview", () => {
    const p = documentPreview({
      mode: "rule",
      rules: ["A", "B"],
      "rule-providers": { ads: {}, cn: {} },
      "proxy-groups": [{ name: "Auto", type: "url-test", proxies: ["a"] }],
      tun: { enable: true },
    });
    expect(p).toEqual({
      settings: { mode: "rule", dns: {}, tun: true },
      rules: 2, ruleProviders: ["ads", "cn"], proxyGroups: [{ name: "Auto", type: "url-test", proxies: 1 }],
    });
    const own = { settings: { mode: "x" } };
    expect(documentPreview(own)).toBe(own);
  });

  it.each([
    ["https://rules.example/sets/%E5%9B%BD%E5%86%85.yaml", "国内 2026-12-19 08:05"],
    ["https://rules.example/", "rules.example 2026-12-19 08:05"],
    ["not a link", "Zephlin 路由模板 2026-12-19 08:05"],
  ])("a template from %s is named %s", (link, name) => expect(linkTemplateName(link, new Date(2026, 11, 19, 8, 5))).toBe(name));

  it("takes the pasted text before the link", () => {
    expect(templateSource("  a  ", "https://x")).toEqual({ text: "a" });
    expect(templateSource(" ", " https://x ")).toEqual({ link: "https://x" });
    expect(templateSource("", "")).toEqual({});
  });
});

describe("trace target", () => {
  it.each([
    ["chatgpt.com", "chatgpt.com"],
    [" Example.ORG ", "example.org"],
    ["https://a.example/path?q", "a.example"],
    ["1.2.3.4", "1.2.3.4"],
    ["[2001:db8::1]", "2001:db8::1"],
    ["localhost", "localhost"],
    ["", null],
    ["-rf", null],
    ["a b", null],
    ["host;rm", null],
    ["a..b", null],
    ["999.1.1.1", "999.1.1.1"], // a valid host-name shape; the host resolves it or says why
    ["x".repeat(64) + ".com", null],
    ["ftp://x", null],
  ])("%j gives %j", (input, out) => expect(traceTarget(input)).toBe(out));

  it("draws bars against the longest step", () => {
    expect(breakdownBars([{ ms: 0 }, { ms: 0 }])).toEqual([0, 0]);
    expect(breakdownBars([{ ms: 5 }, { ms: 10 }])).toEqual([50, 100]);
  });
});

describe("unlock detection", () => {
  const all = { Netflix: "解锁", "Disney+": "解锁", ChatGPT: "解锁", YouTube: "解锁", TikTok: "解锁" };
  const r = (id: string, services: object, extra: object = {}) => ({ nodeId: id, nodeName: id, services, ...extra });

  it("counts full, partial and unusable, leaving a missing service out of both", () => {
    const results = [
      r("full", all),
      r("noTikTok", { ...all, TikTok: undefined }),
      r("partial", { ...all, "Disney+": "受限" }),
      r("none", { Netflix: "失败", "Disney+": "受限", ChatGPT: "失败", YouTube: "失败", TikTok: "受限" }),
    ];
    expect(unlockCounters(results)).toEqual({ total: 4, full: 1, partial: 1, none: 1 });
  });

  it("names the first preset whose qualifying nodes are all in the group", () => {
    const results = [r("a", all), r("b", { ChatGPT: "解锁" })];
    expect(currentPreset(results, ["a", "b"])?.title).toBe("流媒体优选组");
    expect(currentPreset(results, ["b"])).toBeUndefined();
    expect(currentPreset([r("b", { ChatGPT: "解锁" })], ["b"])?.title).toBe("AI 服务组");
    expect(currentPreset(results, [])).toBeUndefined();
    expect(PRESETS.map((p) => p.title)).toEqual(["流媒体优选组", "AI 服务组", "全能优选组"]);
  });

  it("writes the CSV with a byte-order mark, doubled quotes and no formulas", () => {
    const csv = unlockCsv([r('a "b"', all, { country: "JP", ip: "1.2.3.4" }), r("=cmd|' /C calc'!A0", {})]);
    const lines = csv.split("\n");
    expect(lines[0]).toBe('\uFEFF"出口","地区","IP","Netflix","Disney+","ChatGPT","YouTube","TikTok"');
    expect(lines[1]).toBe('"a ""b""","JP","1.2.3.4","解锁","解锁","解锁","解锁","解锁"');
    expect(lines[2]).toBe(`"'=cmd|' /C calc'!A0","","","未测","未测","未测","未测","未测"`);
  });

  it.each([
    [{ applied: 3, kernel: { reloaded: true } }, "✓ 已应用「T」流策略组：3 个出口，当前连接已即时切换"],
    [{ connected: false }, "✓ 已应用「T」流策略组：2 个出口，下次连接生效"],
    [{ connected: true, kernel: { reloaded: false } }, "✓ 已应用「T」流策略组：2 个出口"],
  ])("apply answer %j", (ans, text) => expect(applyMessage("T", ans, 2)).toBe(text));
});

describe("network sensing", () => {
  it("marks only the matched profile's trigger when two share an SSID", () => {
    const profiles = [
      { name: "A", triggers: [{ type: "Wi-Fi SSID", net: "Home" }] },
      { name: "B", triggers: [{ type: "Wi-Fi SSID", net: "Home" }] },
    ];
    const rows = triggerRows(profiles, { profile: "B", trigger: { net: "Home" } });
    expect(rows.map((x) => x.match)).toEqual([false, true]);
  });
});
