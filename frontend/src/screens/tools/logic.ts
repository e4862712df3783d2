import { csvText } from "../../lib/files";

import type {
  JsonValue,
  Profile,
  ProfileMatch,
  TemplateCounts,
  TemplateItem,
  TraceTiming,
  Trigger,
  UnlockApplied,
  UnlockNodeResult,
} from "../../lib/host/commands.gen";

// ---- routing templates ----

export const TEMPLATE_MODE: Record<string, string> = { whitelist: "白名单模式", blacklist: "黑名单模式", rule: "流分类分流" };
export const templateModeLabel = (m: unknown) => TEMPLATE_MODE[String(m)] ?? "未识别（模板格式可能不兼容）";

export function templateTitle(name: unknown): string {
  const n = typeof name === "string" ? name : "";
  if (!n) return "Zephlin 路由模板";
  if (!n.includes("%")) return n;
  try {
    return decodeURIComponent(n);
  } catch {
    return n;
  }
}

/** A routing template's card line: what the template list answers for it. */
export function templateSubline(t: Partial<Pick<TemplateItem, "mode" | "importedAt" | "sourceSubscriptionName">> & { counts?: Partial<TemplateCounts> }): string {
  const c = t.counts ?? {};
  const time = String(t.importedAt ?? "").slice(0, 19).replace("T", " ");
  let s = `${templateModeLabel(t.mode)} · ${c.rules ?? 0} 条流分类 / ${c.ruleSets ?? 0} 个流行为 /${c.strategies ?? 0} 个流策略组 · 导入于 ${time}`;
  if (t.sourceSubscriptionName) s += ` · 来源：${t.sourceSubscriptionName}`;
  return s;
}

// A template's layers and a Clash document are documents of their own: read member by member.
type Doc = { [key: string]: JsonValue | undefined };
const doc = (v: unknown): Doc => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Doc) : {});
const items = (v: unknown): JsonValue[] => (Array.isArray(v) ? v : []);

/** What the human view of a template reads. */
export interface TemplateView {
  settings: { [key: string]: unknown; mode?: unknown; dns?: Doc; tun?: unknown };
  rules?: unknown;
  ruleProviders?: unknown[];
  proxyGroups?: { name?: unknown; type?: unknown; proxies?: unknown }[];
  applied?: boolean;
}

/** A template record in the form the human view reads. */
export function recordPreview(t: { mode?: string; ruleLayers?: JsonValue; isCurrent?: boolean }): TemplateView {
  const layers = doc(t.ruleLayers && typeof t.ruleLayers === "object" ? t.ruleLayers : t);
  const own = doc(t);
  const pick = (k: string) => (Array.isArray(layers[k]) ? items(layers[k]) : items(own[k]));
  const features = doc(layers.features ?? own.features);
  return {
    settings: { mode: t.mode ?? layers.mode, dns: features, tun: features.tun },
    rules: pick("importedRules").length,
    ruleProviders: pick("importedRuleSets").map((r) => String(doc(r).name ?? "")),
    proxyGroups: pick("importedStrategies").map((one) => {
      const g = doc(one);
      return { name: g.name, type: g.kind, proxies: Array.isArray(g.nodeNames) ? g.nodeNames.length : 0 };
    }),
    applied: t.isCurrent === true,
  };
}

/** A preview answer in the human view's form: the host answers the parsed Clash document. */
export function documentPreview(preview: JsonValue): TemplateView {
  const d = doc(preview);
  if (d.settings && typeof d.settings === "object") return d as unknown as TemplateView;
  const providers = d["rule-providers"];
  return {
    settings: { mode: d.mode, dns: doc(d.features), tun: doc(d.tun).enable === true },
    rules: Array.isArray(d.rules) ? d.rules.length : 0,
    ruleProviders: providers && typeof providers === "object" ? Object.keys(providers) : [],
    proxyGroups: items(d["proxy-groups"]).map((one) => {
      const g = doc(one);
      return { name: g.name, type: g.type, proxies: Array.isArray(g.proxies) ? g.proxies.length : 0 };
    }),
  };
}

/** What the import sends as the template: the pasted text, else the text fetched from the link. */
export function templateSource(text: string, link: string): { text?: string; link?: string } {
  if (text.trim()) return { text: text.trim() };
  if (link.trim()) return { link: link.trim() };
  return {};
}

/** The name a template from a link gets when none is typed: a keyword of the link and the import time. */
export function linkTemplateName(link: string, now: Date): string {
  let word = "";
  try {
    const u = new URL(link);
    const last = u.pathname.split("/").filter(Boolean).pop() ?? "";
    word = decodeURIComponent(last).replace(/\.(ya?ml|json|txt|conf)$/i, "") || u.hostname;
  } catch {
    word = "";
  }
  const p = (n: number) => String(n).padStart(2, "0");
  const time = `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())} ${p(now.getHours())}:${p(now.getMinutes())}`;
  return `${word || "Zephlin 路由模板"} ${time}`;
}

export function isTemplateLink(v: string): boolean {
  try {
    const u = new URL(v);
    return (u.protocol === "https:" || u.protocol === "http:") && !!u.hostname;
  } catch {
    return false;
  }
}

// ---- trace ----

const LABEL = /^(?!-)[A-Za-z0-9-]{1,63}(?<!-)$/;
const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

/** The host name or address to trace, taken out of a URL when one is typed; none for anything else. */
export function traceTarget(input: string): string | null {
  let v = input.trim();
  if (!v) return null;
  if (/^https?:\/\//i.test(v)) {
    try {
      v = new URL(v).hostname;
    } catch {
      return null;
    }
  }
  if (v.startsWith("[") && v.endsWith("]")) v = v.slice(1, -1);
  if (IPV4.test(v)) return v;
  if (v.includes(":")) return /^[0-9A-Fa-f:.]+$/.test(v) && v.split(":").length <= 8 ? v.toLowerCase() : null;
  if (v.length > 253) return null;
  const labels = v.replace(/\.$/, "").split(".");
  if (labels.length < 1 || !labels.every((l) => LABEL.test(l))) return null;
  return v.toLowerCase();
}

export function breakdownBars(entries: readonly Pick<TraceTiming, "ms">[]): number[] {
  const max = Math.max(1, ...entries.map((e) => Number(e.ms) || 0));
  return entries.map((e) => Math.min(100, Math.round(((Number(e.ms) || 0) / max) * 100)));
}

// ---- unlock detection ----

export const SERVICES = ["Netflix", "Disney+", "ChatGPT", "YouTube", "TikTok"] as const;
export const STATUS_LOOK: Record<string, { sym: string; tone: "good" | "warn" | "bad" | "faint" }> = {
  解锁: { sym: "✓", tone: "good" },
  受限: { sym: "△", tone: "warn" },
  失败: { sym: "✕", tone: "bad" },
  未测: { sym: "·", tone: "faint" },
};
/** A node's unlock result as the checks read it: a service it has no word for is untested. */
export type UnlockResult = Pick<UnlockNodeResult, "nodeId" | "nodeName"> &
  Partial<Pick<UnlockNodeResult, "ip" | "country">> & { services?: Partial<Record<string, string>> };

export const serviceStatus = (r: UnlockResult, s: string): string => {
  const v = r?.services?.[s];
  return typeof v === "string" && v in STATUS_LOOK ? v : "未测";
};

export const fullyUnlocked = (r: UnlockResult) => SERVICES.every((s) => serviceStatus(r, s) === "解锁");
const restricted = (v: string) => v === "受限" || v === "失败";

export function unlockCounters(results: readonly UnlockResult[]) {
  let full = 0;
  let partial = 0;
  let none = 0;
  for (const r of results) {
    const st = SERVICES.map((s) => serviceStatus(r, s));
    if (st.every((v) => v === "解锁")) full++;
    else if (st.every(restricted)) none++;
    else if (st.some((v) => v === "解锁") && st.some(restricted)) partial++;
  }
  return { total: results.length, full, partial, none };
}

export interface GroupPreset {
  title: string;
  desc: string;
  rule: (r: UnlockResult) => boolean;
}
export const PRESETS: GroupPreset[] = [
  {
    title: "流媒体优选组",
    desc: "Netflix + Disney+ 全解锁 · 评分 ≥ 88",
    rule: (r) => serviceStatus(r, "Netflix") === "解锁" && serviceStatus(r, "Disney+") === "解锁",
  },
  { title: "AI 服务组", desc: "ChatGPT 可用 · 丢包 < 1%", rule: (r) => serviceStatus(r, "ChatGPT") === "解锁" },
  { title: "全能优选组", desc: "综合评分 Top N · 覆盖 3 个地区", rule: fullyUnlocked },
];
export const ALL_ROUND: GroupPreset = { title: "全能优选", desc: "", rule: fullyUnlocked };

/** The first preset whose qualifying nodes all sit in the current strategy group. */
export function currentPreset(results: readonly UnlockResult[], group: unknown): GroupPreset | undefined {
  const ids = new Set(Array.isArray(group) ? group.map(String) : []);
  if (ids.size === 0) return undefined;
  return PRESETS.find((p) => {
    const q = results.filter(p.rule);
    return q.length > 0 && q.every((r) => ids.has(String(r.nodeId)));
  });
}

export function unlockCsv(results: readonly UnlockResult[]): string {
  const rows: unknown[][] = [["出口", "地区", "IP", ...SERVICES]];
  for (const r of results) rows.push([r.nodeName, r.country ?? "", r.ip ?? "", ...SERVICES.map((s) => serviceStatus(r, s))]);
  return "\uFEFF" + csvText(rows);
}

export function applyMessage(title: string, r: Partial<Pick<UnlockApplied, "applied" | "kernel" | "connected">> | undefined, sent: number): string {
  let s = `✓ 已应用「${title}」流策略组：${r?.applied ?? sent} 个出口`;
  if (r?.kernel?.reloaded === true) s += "，当前连接已即时切换";
  else if (r?.connected === false) s += "，下次连接生效";
  return s;
}

// ---- automation ----

export const JOB_PRESETS: [string, string, string][] = [
  ["定时更新订阅", "每 6 小时", "自动拉取并合并全部订阅源"],
  ["夜间策略切换", "每天 02:00", "切换到夜间下载策略"],
  ["早晨恢复策略", "每天 08:30", "恢复日常默认策略"],
  ["定时关闭代理", "每天 23:30", "断开连接并恢复系统代理"],
];

export const resultTone = (r: string) => (r.startsWith("执行失败") ? "bad" : "good");

/** Each profile's triggers, the one the network sensing matched marked. */
export function triggerRows<P extends Pick<Profile, "name" | "triggers">>(
  profiles: P[],
  matched: { profile: ProfileMatch["profile"]; trigger?: Pick<Trigger, "net"> } | null | undefined,
) {
  const rows: { profile: P; trigger: Trigger; match: boolean }[] = [];
  for (const p of profiles)
    for (const t of Array.isArray(p.triggers) ? p.triggers : [])
      rows.push({ profile: p, trigger: t, match: !!matched && matched.profile === p.name && matched.trigger?.net === t.net });
  return rows;
}

export const ruleCount = (v: string) => {
  const n = Number(v);
  return v.trim() !== "" && Number.isFinite(n) ? n : 0;
};
