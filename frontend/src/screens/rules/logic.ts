// What the rules screen derives from the host's rules, strategies and pools, kept apart from the
// components so that it can be tested without a page.
import type { Tone } from "../../kit/quality";
import type {
  AvailableNode,
  Classifier,
  DescribedRule,
  OutboundPresetEntry,
  OverviewCounts,
  RulesOverview,
  StrategyMember,
  UpsertPresetInput,
  UserRule,
} from "../../lib/host/commands.gen";
import type { HostApi, NodeRows, StoredStrategy, StrategyView } from "../../lib/host/api";

/** A node as the screens hold it: a row of the node list. */
export type NodeRow = NodeRows["nodes"][number];
/** The net-test cache, by net-test key. */
export type NetTests = Awaited<ReturnType<HostApi["getNetTestCache"]>>["tests"];
/** A classifier as the screens read it (a test may give only some members). */
export type Classifying = Partial<UserRule>;
/** A stored user rule: the host always writes its id. */
export type StoredRule = UserRule & { id: string };
/** The stored user rules of an overview. */
export const storedRules = (v: UserRule[] | null | undefined): StoredRule[] => (Array.isArray(v) ? (v as StoredRule[]) : []);
/** A strategy as the screens read it: an item of the strategies view (a test may give only some members). */
export type StrategyLike = Partial<Omit<StrategyView, "classifiers" | "members">> & {
  classifiers?: Partial<Classifier>[] | null;
  members?: Partial<StrategyMember>[];
};
export type { StoredStrategy };
/** An exit pool as the screens read it (a test may give only some members). */
export type Pool = Partial<OutboundPresetEntry>;

const arr = <T,>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The rules overview as the screens read it: what the host answered, any part of it missing. */
export type RulesView = Partial<RulesOverview>;

export const DEFAULT_VIEW: RulesView = {
  final: null,
  rules: [],
  node: null,
  connected: false,
  availableNodes: [],
  presets: [],
  templateGroups: [],
  userRules: [],
  hits: { total: 0, today: 0, byAction: { direct: 0, block: 0, proxy: 0 }, byRule: [], byOutbound: {} },
};

export interface Overview {
  classifiers: number;
  behaviors: number;
  policies: number;
  pools: number;
  ruleSets: number;
  nodes: { total: number; healthy: number; warning: number; untested?: number };
  coverage: number;
  health: number;
  distribution: { proxy: number; direct: number; block: number };
  warnings: number;
}

export function overviewOf(view: {
  overview?: OverviewCounts;
  rules?: unknown[];
  presets?: unknown[];
  availableNodes?: Partial<AvailableNode>[] | null;
}): Overview {
  if (view.overview && typeof view.overview === "object") return view.overview;
  const nodes = Array.isArray(view.availableNodes) ? view.availableNodes : [];
  return {
    classifiers: arr(view.rules).length,
    behaviors: 6,
    policies: 0,
    pools: arr(view.presets).length,
    ruleSets: 0,
    nodes: {
      total: nodes.length,
      healthy: nodes.filter((n) => n.reachable === true).length,
      warning: nodes.filter((n) => n.tested === true && n.reachable === false).length,
      untested: nodes.filter((n) => n.tested === false).length,
    },
    coverage: 0,
    health: 100,
    distribution: { proxy: 0, direct: 0, block: 0 },
    warnings: 0,
  };
}

export function untestedCount(n: Overview["nodes"]): number {
  return typeof n.untested === "number" ? n.untested : Math.max(0, n.total - n.healthy - n.warning);
}

/** The meter colour: green above 85, yellow from 50, red below, each sliding within its band. */
export function meterColor(v: number): string {
  let l: number;
  let c: number;
  let h: number;
  if (v >= 85) {
    const t = (v - 85) / 15;
    [l, c, h] = [0.72 - 0.12 * t, 0.08 + 0.04 * t, 160];
  } else if (v >= 50) {
    const t = (v - 50) / 35;
    [l, c, h] = [0.72 + 0.08 * t, 0.14 - 0.06 * t, 100];
  } else {
    const t = v / 50;
    [l, c, h] = [0.56 + 0.1 * t, 0.16 - 0.04 * t, 25];
  }
  const r = (x: number) => Math.round(x * 1000) / 1000;
  return `oklch(${r(l)} ${r(c)} ${h})`;
}

// ---- classifiers

export const CONDITION_KINDS = {
  基础: ["域名", "域名后缀", "域名关键词", "IP 地址/网段", "端口", "规则集"],
  高级: [
    "域名正则", "端口范围", "源 IP/网段", "源端口", "协议", "网络类型", "入站标签", "进程名", "进程路径",
    "Android App", "Wi-Fi SSID", "Wi-Fi BSSID", "设备 MAC", "设备主机名", "组合 (AND)", "组合 (OR)", "组合 (NOT)",
  ],
} as const;

const PLACEHOLDERS: Record<string, string> = {
  域名: "www.example.com",
  域名后缀: "google.com",
  域名关键词: "google",
  域名正则: "^(.+\\.)?google\\.com$",
  "IP 地址/网段": "192.168.1.0/24",
  "源 IP/网段": "192.168.1.0/24",
  端口: "443",
  端口范围: "8000:9000",
  源端口: "1234",
  协议: "tls",
  网络类型: "tcp",
  入站标签: "tun-in",
  进程名: "firefox",
  进程路径: "/usr/bin/firefox",
  "Android App": "com.example.app",
  "Wi-Fi SSID": "MyWiFi",
  "Wi-Fi BSSID": "aa:bb:cc:dd:ee:ff",
  "设备 MAC": "aa:bb:cc:dd:ee:ff",
  设备主机名: "my-device",
  规则集: "geosite_cn",
};

export const placeholderOf = (kind: string) => PLACEHOLDERS[kind] ?? PLACEHOLDERS["域名"];

export interface Condition {
  type: string;
  value: string;
}

export function conditionsOf(rule: Classifying): Condition[] {
  const c = arr(rule.conditions);
  if (c.length > 0) return c.map((x) => ({ type: String(x.type ?? ""), value: String(x.value ?? "") }));
  return [{ type: String(rule.type ?? ""), value: String(rule.value ?? "") }];
}

export const entryCount = (rule: Classifying) => (Array.isArray(rule.conditions) ? rule.conditions.length : 1);
export const classifierTitle = (rule: Classifying) => (rule.name ? String(rule.name) : `${rule.type} · ${rule.value}`);
export const logicOf = (rule: Classifying): "or" | "and" => (rule.logic === "and" ? "and" : "or");

export function classifierSource(rule: Classifying): string {
  if (rule.sourceSubscriptionName) return String(rule.sourceSubscriptionName);
  if (rule.sourceTemplateId) return "订阅导入";
  return "手动创建";
}

/** A compiled rule of the chain as the screens read it (a test may give only some members). */
export type CompiledRule = Partial<DescribedRule>;

/** The last compiled rule of the chain that came from this classifier. */
export function compiledRule<R extends CompiledRule>(rules: R[], id: string | undefined): R | undefined {
  if (!id) return undefined;
  let found: R | undefined;
  for (const r of rules) if (r.id === id) found = r;
  return found;
}

export interface Look {
  text: string;
  tone: Tone;
}

export function outboundClass(outbound: unknown): Look {
  if (outbound === "direct") return { text: "直连", tone: "good" };
  if (outbound === "block") return { text: "拦截", tone: "bad" };
  if (typeof outbound === "string" && outbound !== "" && outbound !== "strategy") return { text: outbound, tone: "accent" };
  return { text: "代理", tone: "accent" };
}

/** The outcome of a compiled rule: its action when it has a telling one, else its outbound. */
export function outcomeOf(rule: CompiledRule): Look {
  switch (rule.action) {
    case "direct":
      return { text: "直连", tone: "good" };
    case "reject":
    case "block":
      return { text: "拦截", tone: "bad" };
    case "sniff":
      return { text: "嗅探", tone: "accent" };
    case "hijack-dns":
      return { text: "DNS 劫持", tone: "accent" };
  }
  return outboundClass(rule.outbound);
}

export function strategyRefs(s: StrategyLike): string[] {
  const c = arr(s.classifiers);
  if (Array.isArray(s.classifiers)) return c.map((x) => String(x.ref ?? ""));
  return s.classifierRef ? [String(s.classifierRef)] : [];
}

export function relationOf(rule: Classifying, compiled: CompiledRule | undefined, strategies: StrategyLike[]): Look {
  const user = strategies.find((s) => strategyRefs(s).includes(String(rule.id)));
  if (user) return { text: String(user.name ?? user.id), tone: "accent" };
  if (!compiled) return { text: "未引用", tone: "faint" };
  const o = outcomeOf(compiled);
  if (compiled.action && ["direct", "reject", "block", "sniff", "hijack-dns"].includes(compiled.action)) return o;
  if (compiled.outbound === "direct") return { text: "直连", tone: "good" };
  if (compiled.outbound === "block") return { text: "拦截", tone: "bad" };
  return { text: "代理", tone: "accent" };
}

export type ClassifierFilter = "全部" | "直连" | "拦截" | "代理" | "未绑定";

export function filterClassifiers<U extends Classifying>(userRules: U[], rules: CompiledRule[], filter: ClassifierFilter): U[] {
  if (filter === "全部") return userRules;
  return userRules.filter((u) => {
    const c = compiledRule(rules, u.id);
    if (filter === "未绑定") return !c;
    return !!c && outboundClass(c.outbound).text === filter;
  });
}

/** The rows an editor keeps, and the record it sends: the stored one with the edited members over it. */
export function classifierRecord(
  original: Classifying | undefined,
  name: string,
  logic: "or" | "and",
  rows: Condition[],
): { rule: UserRule } | { error: string } {
  const trimmed = name.trim();
  if (!trimmed) return { error: "请填写流分类名称" };
  const kept = rows.filter((r) => r.value.trim() !== "");
  if (kept.length === 0) return { error: "请至少添加一条匹配条件" };
  const edited = { name: trimmed, type: kept[0].type, value: kept[0].value, conditions: kept, logic };
  if (!original) return { rule: edited };
  const { updatedAt: _u, ...rest } = original;
  return { rule: { ...rest, id: original.id, ...edited } };
}

/** Ids of every user classifier, most hit first; equal counts keep their order. */
export function hitOrder(userRules: Pick<UserRule, "id">[], rules: CompiledRule[]): string[] {
  return userRules
    .map((u, i) => ({ id: String(u.id), hits: num(compiledRule(rules, u.id)?.hits), i }))
    .sort((a, b) => b.hits - a.hits || a.i - b.i)
    .map((x) => x.id);
}

// ---- strategies

export const KIND_LABELS = ["自动", "手动", "智能", "故障转移", "负载均衡"] as const;
export type KindLabel = (typeof KIND_LABELS)[number];

const KIND_ALIASES: Record<string, KindLabel> = {
  自动: "自动",
  urltest: "自动",
  手动: "手动",
  selector: "手动",
  智能: "智能",
  smart: "智能",
  故障转移: "故障转移",
  fallback: "故障转移",
  负载均衡: "负载均衡",
  "load-balance": "负载均衡",
};

export const KIND_TONES: Record<KindLabel, Tone> = { 自动: "accent", 手动: "good", 智能: "good", 故障转移: "warn", 负载均衡: "faint" };

export const kindLabelOf = (kind: unknown): KindLabel => KIND_ALIASES[String(kind ?? "")] ?? "自动";
export const strategyKindLabel = (s: StrategyLike): KindLabel => kindLabelOf(s.groupKind ?? s.kind);

export interface Behaviour {
  key: string;
  label: string;
  proxy: boolean;
  kind?: KindLabel;
}

export const BEHAVIOURS: readonly Behaviour[] = [
  { key: "direct", label: "直连", proxy: false },
  { key: "block", label: "拦截", proxy: false },
  { key: "selector", label: "手动节点选择", proxy: true, kind: "手动" },
  { key: "urltest", label: "自动选路", proxy: true, kind: "自动" },
  { key: "smart", label: "智能选路", proxy: true, kind: "智能" },
  { key: "fallback", label: "故障转移", proxy: true, kind: "故障转移" },
  { key: "load-balance", label: "负载均衡", proxy: true, kind: "负载均衡" },
];

export const behaviourOf = (key: unknown) => BEHAVIOURS.find((b) => b.key === key);
export const isProxyBehaviour = (key: unknown) => behaviourOf(key)?.proxy ?? true;

export function behaviourLook(key: unknown): Look {
  const b = behaviourOf(key);
  if (!b) return { text: "代理", tone: "accent" };
  if (b.proxy) return { text: b.label, tone: "accent" };
  return { text: b.label, tone: key === "direct" ? "good" : "bad" };
}

const DETAIL_BEHAVIOURS: Record<string, string> = {
  route: "代理", direct: "直连", block: "拦截", reject: "拒绝", sniff: "嗅探", "hijack-dns": "DNS 劫持",
  dns: "DNS 解析", chain: "代理链", modify: "流量修改", qos: "QoS", lifecycle: "生命周期", inherit: "继承",
};
export const detailBehaviour = (b: unknown) => (b ? (DETAIL_BEHAVIOURS[String(b)] ?? String(b)) : "代理");

export function strategyOrder<S extends StrategyLike>(list: S[]): S[] {
  return [...list].sort((a, b) => {
    const p = num(b.priority) - num(a.priority);
    if (p !== 0) return p;
    const ua = typeof a.updatedAt === "string" ? a.updatedAt : "";
    const ub = typeof b.updatedAt === "string" ? b.updatedAt : "";
    return ua < ub ? -1 : ua > ub ? 1 : 0;
  });
}

export function strategySource(s: StrategyLike): string {
  if (s.sourceSubscriptionName) return String(s.sourceSubscriptionName);
  if (s.sourceTemplateId) return "订阅导入";
  return "手工创建";
}

export function classifierNames(userRules: Classifying[], strategies: StrategyLike[]): Map<string, string> {
  const m = new Map<string, string>();
  for (const u of userRules) m.set(String(u.id), u.name ? String(u.name) : `${u.type}·${u.value}`);
  for (const s of strategies) m.set(String(s.id), String(s.name ?? s.id));
  return m;
}

export function bindingsOf(s: StrategyLike): { type: string; ref: string }[] {
  const c = arr(s.classifiers);
  if (c.length > 0) return c.map((x) => ({ type: String(x.type ?? "user_rule"), ref: String(x.ref ?? "") }));
  if (s.classifierType && s.classifierRef) return [{ type: String(s.classifierType), ref: String(s.classifierRef) }];
  return [];
}

export function exitGroupText(value: unknown, strategies: StrategyLike[]): string {
  const v = typeof value === "string" ? value : "";
  if (!v) return "无";
  if (v === "direct") return "直连";
  if (v === "block") return "拦截";
  const s = strategies.find((x) => x.id === v || x.name === v);
  if (s) return String(s.name);
  const m = /^tplgrp_(.+)_(\d+)$/.exec(v);
  if (m) {
    const t = strategies.find((x) => x.id === `tplstrategy_${m[1]}_${m[2]}`);
    if (t) return String(t.name);
  }
  return v;
}

export function strategyHits(s: StrategyLike, rules: CompiledRule[], byOutbound: Record<string, number> | undefined): number | undefined {
  const refs = new Set<string>();
  for (const c of arr(s.classifiers)) if (c.type === "user_rule") refs.add(String(c.ref));
  if (s.classifierRef && s.classifierType !== "rule_set") refs.add(String(s.classifierRef));
  if (refs.size > 0) return rules.filter((r) => typeof r.id === "string" && refs.has(r.id)).reduce((n, r) => n + num(r.hits), 0);
  const key = s.tag ?? s.target ?? s.name;
  const v = key === undefined || key === null ? undefined : byOutbound?.[key];
  return typeof v === "number" ? v : undefined;
}

// Members the API layer adds to what the host stores; they go back only as the host computes them.
const COMPUTED = ["nodes", "nodeCount", "groupKind"];

/** A strategy as the host stores it: the record read, without the members the reading added. */
export function storedStrategy(s: StrategyLike): StoredStrategy {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(s)) if (!COMPUTED.includes(k)) out[k] = v;
  return out as StoredStrategy;
}

export interface StrategyDraft {
  name: string;
  note: string;
  priority: number;
  enabled: boolean;
  members: { type: string; ref: string }[];
  bindings: { type: string; ref: string }[];
  behaviour: string | undefined;
  behaviourChosen: boolean;
  target: string;
}

/**
 * The record an editor saves: the stored strategy with the edited members over it. The kind changes only
 * when the user chose a proxy behaviour; a new strategy starts as a selector (手动).
 */
export function strategyRecord(original: StrategyLike | undefined, d: StrategyDraft, now: string): { strategy: StoredStrategy } | { error: string } {
  if (!d.name.trim()) return { error: "请输入流策略名称" };
  const behaviour = d.behaviour ?? "selector";
  if (d.members.length === 0 && !d.target && isProxyBehaviour(behaviour))
    return { error: "代理类流行为需要至少选择一个成员或一个出口组" };
  const base = original ? storedStrategy(original) : {};
  // The host takes the kind as its word (selector, urltest …); the labels are only what the screens show.
  const chosenKind = d.behaviourChosen || !original ? behaviourOf(behaviour)?.key : undefined;
  const proxyKind = chosenKind && isProxyBehaviour(chosenKind) ? chosenKind : undefined;
  const kind = proxyKind ?? (original ? (original.kind ?? "selector") : "selector");
  const s: StoredStrategy = {
    ...base,
    name: d.name,
    kind,
    members: d.members,
    enabled: d.enabled,
    priority: d.priority,
    note: d.note,
    createdAt: original?.createdAt ?? now,
    updatedAt: now,
  };
  if (original?.id) s.id = original.id;
  delete s.classifierType;
  delete s.classifierRef;
  if (d.bindings.length > 0) {
    s.classifiers = d.bindings;
    s.behavior = behaviour;
    if (d.target) s.target = d.target;
    else delete s.target;
  } else {
    delete s.classifiers;
    delete s.behavior;
    delete s.target;
    delete s.routeOptions;
  }
  return { strategy: s };
}

export function distinctExits(nodes: NodeRow[]): number {
  return new Set(nodes.map((n) => `${n.server}:${n.port}`)).size;
}

export function nowStamp(): string {
  return new Date().toISOString();
}

// ---- exit pools

export const POOL_MODES = [
  ["urltest", "自动"],
  ["smart", "智能"],
  ["select", "手动"],
  ["fallback", "故障转移"],
  ["loadbalance", "负载均衡"],
] as const;

export const EXIT_POOL_MODE_LABELS: Record<string, string> = {
  urltest: "自动",
  smart: "智能",
  select: "手动",
  fallback: "故障转移",
  loadbalance: "负载均衡",
  "load-balance": "负载均衡",
};

export const poolModeLabel = (mode: unknown) => EXIT_POOL_MODE_LABELS[String(mode)] ?? String(mode ?? "");

export function nodeKey(n: NodeRow): string {
  if (!n.server || !n.port) return String(n.type ?? "");
  return `${n.type}|${String(n.server).toLowerCase()}|${n.port}`;
}

export function latencyOf(tests: NetTests | undefined, n: NodeRow): number | undefined {
  const e = tests?.[nodeKey(n)];
  const l = e && typeof e === "object" && !Array.isArray(e) ? e.latency : undefined;
  return typeof l === "number" ? l : undefined;
}

export interface PoolView<P extends Pool = OutboundPresetEntry> {
  pool: P;
  members: NodeRow[];
  healthy: number;
  total: number;
  avg: number | undefined;
}

export function poolView<P extends Pool>(pool: P, byId: Map<string, NodeRow>, tests: NetTests | undefined): PoolView<P> {
  const members = (Array.isArray(pool.nodeIds) ? pool.nodeIds : [])
    .map((id) => byId.get(String(id)))
    .filter((n): n is NodeRow => !!n);
  const lat = members.map((n) => latencyOf(tests, n)).filter((l): l is number => l !== undefined);
  return {
    pool,
    members,
    healthy: lat.length,
    total: members.length,
    avg: lat.length ? Math.round(lat.reduce((a, b) => a + b, 0) / lat.length) : undefined,
  };
}

export function sortPools<P extends Pool>(views: PoolView<P>[]): PoolView<P>[] {
  return [...views].sort((a, b) => {
    if (a.avg !== undefined && b.avg !== undefined) return a.avg - b.avg;
    if (a.avg !== undefined) return -1;
    if (b.avg !== undefined) return 1;
    return String(a.pool.name ?? "").localeCompare(String(b.pool.name ?? ""), "zh-CN");
  });
}

export function filterPools<P extends Pool>(views: PoolView<P>[], search: string, health: "all" | "healthy" | "unhealthy"): PoolView<P>[] {
  const q = search.trim().toLowerCase();
  const has = (v: unknown) => typeof v === "string" && v.toLowerCase().includes(q);
  return views.filter((v) => {
    if (health === "healthy" && v.healthy === 0) return false;
    if (health === "unhealthy" && v.healthy > 0) return false;
    if (!q) return true;
    return has(v.pool.name) || v.members.some((n) => has(n.name) || has(n.server) || has(n.region));
  });
}

const REGION_CODES: Record<string, string> = {
  香港: "HK", 台湾: "TW", 日本: "JP", 韩国: "KR", 新加坡: "SG", 美国: "US", 英国: "GB", 德国: "DE", 法国: "FR",
  荷兰: "NL", 波兰: "PL", 奥地利: "AT", 俄罗斯: "RU", 加拿大: "CA", 澳大利亚: "AU", 印度: "IN", 土耳其: "TR",
  芬兰: "FI", 瑞典: "SE", 挪威: "NO", 瑞士: "CH", 爱尔兰: "IE", 西班牙: "ES", 意大利: "IT", 捷克: "CZ",
  越南: "VN", 泰国: "TH", 马来西亚: "MY", 印尼: "ID", 巴西: "BR", 阿根廷: "AR", 南非: "ZA", 以色列: "IL",
  阿联酋: "AE", 沙特: "SA", 埃及: "EG",
};

export function regionCode(region: unknown): string {
  const t = typeof region === "string" ? region.trim() : "";
  if (!t || t === "其他" || t === "未知") return "GL";
  if (REGION_CODES[t]) return REGION_CODES[t];
  const m = /(?:^|[^A-Za-z0-9_])([A-Za-z]{2})(?![A-Za-z0-9_])/.exec(t);
  if (m) {
    const c = m[1].toUpperCase();
    return c === "UK" ? "GB" : c;
  }
  return "GL";
}

export function regionGroups(nodes: NodeRow[]): { region: string; nodes: NodeRow[] }[] {
  const m = new Map<string, NodeRow[]>();
  for (const n of nodes) {
    const r = typeof n.region === "string" && n.region ? n.region : "其他";
    if (!m.has(r)) m.set(r, []);
    m.get(r)!.push(n);
  }
  return [...m.entries()].map(([region, list]) => ({ region, nodes: list })).sort((a, b) => b.nodes.length - a.nodes.length);
}

/** The input an exit-pool editor saves: what the editor shows over what it does not. */
export function poolInput(
  original: Pool | undefined,
  name: string,
  mode: string,
  nodeIds: string[],
  selected: string,
): { input: UpsertPresetInput } | { error: string } {
  if (!name.trim()) return { error: "请填写预设名称" };
  if (nodeIds.length === 0) return { error: "至少选择一个节点" };
  const input: UpsertPresetInput = { name: name.trim(), mode, nodeIds };
  if (original?.id) input.id = original.id;
  if (typeof original?.region === "string") input.region = original.region;
  if (typeof original?.autoGenerated === "boolean") input.autoGenerated = original.autoGenerated;
  if ((mode === "select" || mode === "smart") && selected) input.selectedNodeId = selected;
  return { input };
}

// ---- hits and bytes

export { formatBytes } from "../../kit/format";

export function barWidth(hits: number, first: number): number {
  return Math.min(100, (hits / Math.max(first, 1)) * 100);
}
