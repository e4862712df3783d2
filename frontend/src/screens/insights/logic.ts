import { formatBytes } from "../../kit/format";

export { formatBytes };

import type { ActionBytes, ConnectionRow, GeoAnswer, InsightsResult, LeakRow, LeakSection, NamedTraffic, TrafficRange } from "../../lib/host/commands.gen";

export type { LeakRow, LeakSection };

export const INSIGHTS_PLACEHOLDER: InsightsResult = {
  ok: true,
  connected: false,
  todayTotal: 0,
  todayByAction: { direct: 0, block: 0, proxy: 0 },
  todayBlocked: 0,
  proxyRatio: 0,
  topDomains: [],
  topExits: [],
  range: { total24h: 0, total7d: 0, total30d: 0 },
  daily: [],
  status: "off",
  latency: { avg: null, avg7d: [], curve24h: [], days: [], jitter: null, jitter24h: [], min: null, p95: null, switches7d: [], uptime7d: [] },
};

export function formatSpeed(bps: number): string {
  if (bps < 1024) return `${bps.toFixed(0)} B/s`;
  if (bps < 1048576) return `${(bps / 1024).toFixed(1)} KB/s`;
  return `${(bps / 1048576).toFixed(2)} MB/s`;
}

export const nearest = (x: number) => Math.floor(x + 0.5);

export const pct = (part: unknown, total: unknown) => nearest(((Number(part) || 0) / (Number(total) || 1)) * 100);

/** The bar of a ranking entry against the largest of its list. */
export function shares(list: Pick<NamedTraffic, "up" | "down">[]): number[] {
  const max = Math.max(1, ...list.map((e) => (Number(e.down) || 0) + (Number(e.up) || 0)));
  return list.map((e) => nearest((((Number(e.down) || 0) + (Number(e.up) || 0)) / max) * 100));
}

export const PERIODS = ["今日", "7 天", "30 天"] as const;
export type Period = (typeof PERIODS)[number];

/** The bytes of the chosen period: today, else the host's 7- and 30-day sums. */
export function periodTotal(data: { todayTotal?: number; range?: Partial<TrafficRange> }, period: Period): number {
  if (period === "7 天") return Number(data?.range?.total7d) || 0;
  if (period === "30 天") return Number(data?.range?.total30d) || 0;
  return Number(data?.todayTotal) || 0;
}

export const WEEKDAYS = ["日", "一", "二", "三", "四", "五", "六"];
export function weekdayLabel(date: unknown): string {
  const d = new Date(String(date));
  return Number.isNaN(d.getTime()) ? "" : WEEKDAYS[d.getDay()];
}

export function mainDirection(by: Partial<ActionBytes> | undefined): string {
  const p = Number(by?.proxy) || 0;
  const d = Number(by?.direct) || 0;
  const b = Number(by?.block) || 0;
  if (p >= d && p >= b) return "代理时段最高";
  if (d >= b) return "直连时段最高";
  return "拦截时段最高";
}

export function availability(lossPct: unknown): number | undefined {
  if (lossPct == null || !Number.isFinite(Number(lossPct))) return undefined;
  return Math.max(0, nearest((100 - Number(lossPct)) * 10) / 10);
}
export const availabilityTone = (a: number | undefined) => (a === undefined ? "bad" : a >= 99.5 ? "good" : a >= 99 ? "warn" : "bad");

// ---- live connections ----

function capital(s: string) {
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}
function lastPart(s: string, sep: RegExp) {
  const parts = s.split(sep);
  return parts[parts.length - 1] || s;
}

export function ruleSetLabel(tag: string): string {
  if (tag.startsWith("geosite_")) {
    const rest = tag.slice(8);
    if (rest === "cn") return "国内域名";
    if (rest === "private") return "私有网络";
    if (rest === "category-ads-all") return "广告拦截";
    const at = rest.indexOf("@", 1);
    if (at > 0) return capital(rest.slice(0, at)) + rest.slice(at);
    return capital(rest);
  }
  if (tag.startsWith("geoip_")) {
    const rest = tag.slice(6);
    if (rest === "cn") return "国内IP";
    if (rest === "private") return "私有IP";
    return rest.toUpperCase();
  }
  if (tag.startsWith("rs_")) return lastPart(tag, /_/);
  return lastPart(tag, /[_/]/);
}

function values(matcher: string, key: string): string[] {
  const out: string[] = [];
  const re = new RegExp(key.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "([^\\s|=]+)", "g");
  for (let m = re.exec(matcher); m; m = re.exec(matcher)) out.push(m[1]);
  return out;
}

export function describeRule(rule: string | undefined): { ruleSet: string; classifier: string; behavior: string } {
  if (!rule || rule === "—") return { ruleSet: "—", classifier: "—", behavior: "—" };
  if (rule === "final" || rule === "Final") return { ruleSet: "—", classifier: "默认", behavior: "默认" };
  const at = rule.indexOf("=>");
  const matcher = at > 0 ? rule.slice(0, at).trim() : rule;
  const action = at > 0 ? rule.slice(at + 2).trim() : "";
  let behavior = "—";
  if (action.startsWith("route(")) {
    const inner = action.slice(6).replace(/\).*$/, "");
    behavior = inner === "direct" ? "直连" : inner === "block" ? "拦截" : "代理";
  } else if (action === "reject") behavior = "拒绝";
  else if (action === "hijack-dns" || action === "resolve" || action.startsWith("route-options")) behavior = "DNS";
  else if (action === "sniff") behavior = "旁路";
  else if (action === "direct") behavior = "直连";
  else if (action === "block") behavior = "拦截";
  const sets = values(matcher, "rule_set=");
  if (sets.length) return { ruleSet: sets.map(ruleSetLabel).join(" / "), classifier: "规则集", behavior };
  const suffixes = values(matcher, "domain_suffix=");
  if (suffixes.length) return { ruleSet: suffixes.join(" / "), classifier: "域名后缀", behavior };
  const cidrs = values(matcher, "ip_cidr=");
  if (cidrs.length) return { ruleSet: cidrs.join(" / "), classifier: "IP段", behavior };
  return { ruleSet: matcher.length > 30 ? matcher.slice(0, 30) + "…" : matcher, classifier: "其他", behavior };
}

const exitWord = (o: string) => (o === "direct" ? "直连" : o === "block" ? "拦截" : o);

export function describeChain(out: string, chains: unknown): { strategy: string; exit: string } {
  const list = Array.isArray(chains) ? chains.map(String) : [];
  if (list.length === 0) return { strategy: "—", exit: exitWord(out) };
  const exit = exitWord(list[0] || out);
  const groups = list
    .slice(1)
    .filter((n) => n.startsWith("tplgrp_") || n.startsWith("tplstrategy_"))
    .map((n) => (n.startsWith("tplgrp_") ? lastPart(n, /_/) : n));
  return { strategy: groups.length ? groups.join(" › ") : "—", exit };
}

export interface Sample {
  upBytes: number;
  downBytes: number;
  at: number;
}

/** What the screen adds to a connection row: its speeds since the last sample. */
export interface Speeds {
  upSpeedBps?: number;
  downSpeedBps?: number;
  upSpeed?: string;
  downSpeed?: string;
}
type Sampled = Pick<ConnectionRow, "id" | "upBytes" | "downBytes">;

/** The new list overlaid on the previous one, with speeds since the last sample; closed ones stay. */
export function mergeConnections<C extends Sampled>(
  prev: (C & Speeds)[],
  samples: Map<string, Sample>,
  next: C[],
  now: number,
): { merged: (C & Speeds)[]; samples: Map<string, Sample> } {
  const byId = new Map(prev.map((c) => [c.id, c]));
  const seen = new Set<string>();
  const fresh = new Map<string, Sample>();
  const merged: (C & Speeds)[] = [];
  for (const c of next) {
    const old = byId.get(c.id);
    const entry: C & Speeds = { ...(old ?? {}), ...c };
    const s = samples.get(c.id);
    if (s && old) {
      const dt = (now - s.at) / 1000;
      if (dt > 0) {
        entry.upSpeedBps = Math.max(0, (Number(c.upBytes) || 0) - s.upBytes) / dt;
        entry.downSpeedBps = Math.max(0, (Number(c.downBytes) || 0) - s.downBytes) / dt;
        entry.upSpeed = formatSpeed(entry.upSpeedBps);
        entry.downSpeed = formatSpeed(entry.downSpeedBps);
      }
    }
    merged.push(entry);
    seen.add(c.id);
    fresh.set(c.id, { upBytes: Number(c.upBytes) || 0, downBytes: Number(c.downBytes) || 0, at: now });
  }
  for (const c of prev) if (!seen.has(c.id)) merged.push(c);
  return { merged: merged.slice(0, 1000), samples: fresh };
}

/** A host's connections summed: how many, and their bytes as text. */
export interface HostTotals {
  count: number;
  up?: string;
  down?: string;
}

export function groupByHost<C extends Pick<ConnectionRow, "host" | "upBytes" | "downBytes"> & Speeds>(list: C[]): (C & HostTotals)[] {
  const groups = new Map<string, C & HostTotals>();
  for (const c of list) {
    const g = groups.get(c.host);
    if (!g) {
      groups.set(c.host, { ...c, count: 1 });
      continue;
    }
    g.upBytes = (Number(g.upBytes) || 0) + (Number(c.upBytes) || 0);
    g.downBytes = (Number(g.downBytes) || 0) + (Number(c.downBytes) || 0);
    g.upSpeedBps = (g.upSpeedBps ?? 0) + (c.upSpeedBps ?? 0);
    g.downSpeedBps = (g.downSpeedBps ?? 0) + (c.downSpeedBps ?? 0);
    g.count += 1;
    g.up = formatBytes(g.upBytes);
    g.down = formatBytes(g.downBytes);
    if (g.upSpeedBps > 0) g.upSpeed = formatSpeed(g.upSpeedBps);
    else delete g.upSpeed;
    if (g.downSpeedBps > 0) g.downSpeed = formatSpeed(g.downSpeedBps);
    else delete g.downSpeed;
  }
  return [...groups.values()];
}

type Described = Partial<Pick<ConnectionRow, "rule" | "out" | "chains" | "classifier" | "behavior" | "strategy">>;

/** What a row shows: the record's own words where it has them, else what its rule and chain say. */
export function explain<C extends Described>(c: C): C & { ruleSet: string; classifier: string; behavior: string; strategy: string; exit: string } {
  const r = describeRule(c.rule);
  const ch = describeChain(String(c.out ?? ""), c.chains);
  return {
    ...c,
    ruleSet: r.ruleSet,
    classifier: c.classifier || r.classifier,
    behavior: c.behavior || r.behavior,
    strategy: c.strategy || ch.strategy,
    exit: ch.exit,
  };
}

const DIRECT = ["direct", "直连"];
const NOT_PROXY = ["direct", "直连", "block", "拦截"];

/** What the filter reads of a row. */
export interface GroupText {
  host?: string;
  out?: string;
  exit?: string;
  ruleSet?: string;
  classifier?: string;
  strategy?: string;
  proto?: string;
  process?: string;
}

export function filterGroups<G extends GroupText>(groups: G[], dir: string, search: string): G[] {
  let out = groups;
  if (dir === "直连") out = out.filter((g) => DIRECT.includes(g.out ?? ""));
  else if (dir === "代理") out = out.filter((g) => !NOT_PROXY.includes(g.out ?? ""));
  const q = search.trim().toLowerCase();
  if (q)
    out = out.filter((g) =>
      [g.host, g.exit, g.ruleSet, g.classifier, g.strategy, g.proto, g.process].some((v) => String(v ?? "").toLowerCase().includes(q)),
    );
  return out;
}

const NUMERIC = new Set(["downBytes", "upBytes", "downSpeedBps", "upSpeedBps"]);

export function sortGroups<G extends object>(groups: G[], key: string, order: "asc" | "desc"): G[] {
  const field = (g: G) => (g as Record<string, unknown>)[key];
  const val = (g: G) => (NUMERIC.has(key) ? Number(field(g)) || 0 : String(field(g) ?? "").toLowerCase());
  const sign = order === "asc" ? 1 : -1;
  return groups
    .map((g, i) => ({ g, i }))
    .sort((a, b) => {
      const x = val(a.g);
      const y = val(b.g);
      return x < y ? -sign : x > y ? sign : a.i - b.i;
    })
    .map((e) => e.g);
}

export function classifyLogLine(line: string): "错误" | "警告" | "信息" | "调试" {
  if (line.includes("outbound/block[")) return "信息";
  if (/\b(fatal|error|fail|refused|timed out|timeout)\b/i.test(line)) return "错误";
  if (/\b(warn|warning|deprecated|rejected)\b/i.test(line)) return "警告";
  if (/\b(info|started|listening|server|dns|connected|session|initialized)\b/i.test(line) || /\b(tcp|udp)[ :]/i.test(line))
    return "信息";
  return "调试";
}

export function timeOfDay(v: unknown): string {
  if (v == null || v === "") return "";
  const d = new Date(String(v));
  return Number.isNaN(d.getTime()) ? String(v) : d.toLocaleTimeString("zh-CN", { hour12: false });
}

// ---- leak test ----

/** The test as the screen shows it: the host's sections with the browser's own after them. */
export interface LeakView {
  sections: LeakSection[];
  overall: "leak" | "risk" | "clean";
  overallText: string;
  mode: string;
  testedAt: string;
  egress: GeoAnswer | null;
}

export const LEAK_LOOK: Record<string, { icon: string; tone: "good" | "faint" | "warn" | "bad"; label: string }> = {
  pass: { icon: "✓", tone: "good", label: "正常" },
  info: { icon: "ℹ", tone: "faint", label: "信息" },
  risk: { icon: "⚠", tone: "warn", label: "风险" },
  leak: { icon: "×", tone: "bad", label: "泄漏" },
};
export const leakLook = (s: string) => LEAK_LOOK[s] ?? LEAK_LOOK.info;

export function leakVerdict(sections: LeakSection[]): { overall: "leak" | "risk" | "clean"; overallText: string } {
  const rows = sections.flatMap((s) => s.rows);
  const n = rows.filter((r) => r.status === "leak").length;
  const r = rows.filter((x) => x.status === "risk").length;
  if (n > 0) return { overall: "leak", overallText: `检测到 ${n} 处泄漏` };
  if (r > 0) return { overall: "risk", overallText: `未发现泄漏，存在 ${r} 项风险` };
  return { overall: "clean", overallText: "未发现明显泄漏" };
}

/** The host's sections, or its older flat list as one section. */
export function leakSections(reply: { sections?: LeakSection[]; result?: { name: string; ok: boolean; detail?: string }[] } | null | undefined): LeakSection[] {
  const sections: LeakSection[] = Array.isArray(reply?.sections) ? reply.sections : [];
  if (sections.length === 0 && Array.isArray(reply?.result) && reply.result.length > 0)
    return [
      {
        title: "检测项",
        rows: reply.result.map((it) => ({ name: it.name, status: it.ok ? "pass" : "risk", value: it.detail ?? "", detail: "" })),
      },
    ];
  return sections;
}

export const modeLabel = (m: unknown) => (m === "tun" ? "TUN 虚拟网卡" : m === "system_proxy" ? "系统代理" : "未连接");

export function utcText(seconds: number): string {
  const h = seconds / 3600;
  return `UTC${seconds >= 0 ? "+" : ""}${h}`;
}

export interface WebRtcProbe {
  srflx: string[];
  host: string[];
}

/** The browser-privacy rows from a WebRTC probe (none: no WebRTC), the exit and the page's own zone and language. */
export function privacyRows(
  probe: WebRtcProbe | null,
  egress: Partial<GeoAnswer> | null | undefined,
  own: { offset: number; zone: string; language: string },
): LeakRow[] {
  const rows: LeakRow[] = [];
  if (!probe) rows.push({ name: "WebRTC", status: "info", value: "当前环境不支持 RTCPeerConnection", detail: "无法执行 ICE 探测" });
  else {
    const ip = typeof egress?.ip === "string" ? egress.ip : "";
    const pub = probe.srflx.filter((a) => !a.endsWith(".local"));
    if (pub.length === 0)
      rows.push({ name: "WebRTC 公网暴露", status: "pass", value: "未获取到公网候选", detail: "mDNS 遮蔽或 STUN 已被拦截" });
    else if (ip && pub.includes(ip))
      rows.push({ name: "WebRTC 公网暴露", status: "pass", value: `STUN 返回代理出口 ${ip}`, detail: "WebRTC 流量经过 Zephlin" });
    else
      rows.push({
        name: "WebRTC 公网暴露",
        status: "leak",
        value: `暴露直连公网 IP: ${pub.join(", ")}`,
        detail: "STUN 流量未经过 Zephlin，网站可获取真实 IP",
      });
    const local = probe.host.filter((a) => !a.endsWith(".local"));
    if (local.length === 0) rows.push({ name: "WebRTC 局域网", status: "pass", value: "局域网地址已遮蔽（mDNS）", detail: "" });
    else
      rows.push({
        name: "WebRTC 局域网",
        status: "info",
        value: `暴露局域网 IP: ${local.join(", ")}`,
        detail: "局域网地址暴露属正常行为，一般不构成泄漏",
      });
  }
  const value = `${own.zone || "未知"} (${utcText(own.offset)})`;
  if (egress && typeof egress.offset === "number" && egress.ip) {
    const same = own.offset === egress.offset;
    rows.push({
      name: "时区",
      status: same ? "pass" : "risk",
      value,
      detail: same ? "与出口时区一致" : `出口时区 ${egress.timezone ?? ""} (${utcText(egress.offset)})，地区特征不一致`,
    });
  } else rows.push({ name: "时区", status: "info", value, detail: "无出口数据，未比对" });
  rows.push({
    name: "语言",
    status: "info",
    value: own.language || "未知",
    detail: egress?.countryCode ? `出口地区 ${egress.countryCode}` : "浏览器语言指纹",
  });
  return rows;
}

export function leakReport(result: LeakView | null, now: Date): string {
  const lines = ["Zephlin 泄漏检测报告", "生成时间: " + now.toLocaleString("zh-CN", { hour12: false }), ""];
  if (!result) lines.push("尚未运行检测，请先点击「重新检测」。");
  else {
    lines.push(`总体结论: ${result.overallText}`, `接管方式: ${modeLabel(result.mode)}`, `检测时间: ${result.testedAt}`);
    for (const s of result.sections) {
      lines.push("", `[${s.title}]`);
      for (const r of s.rows) lines.push(`${leakLook(r.status).icon} ${r.name}: ${r.value}${r.detail ? ` — ${r.detail}` : ""}`);
    }
  }
  return lines.join("\n");
}
