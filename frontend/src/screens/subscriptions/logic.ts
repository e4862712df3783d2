import { formatBytes } from "../../kit/format";

import type { HostSettings } from "../../lib/host/api";
import type { ImportRecord, JsonValue, TemplateItem, TemplateList } from "../../lib/host/commands.gen";

/** What the list sorts and keys a node by: a node row, or a whole node. */
export interface ListedNode {
  name?: string;
  type?: string;
  server?: string;
  port?: number;
  region?: string | null;
  reality?: unknown;
}

/** The node's key in the net-test cache. */
/** The query key under which each import record's rows are kept, by record id. */
export const ROWS_KEY = ["subscriptions", "rows"];

export const netTestKey = (n: ListedNode) => `${n.type}|${String(n.server ?? "").toLowerCase()}|${n.port}`;

const SIZE = /^\s*([\d.]+)\s*([KMGTPE])(i)?B?\s*$/i;
const POWERS = ["B", "K", "M", "G", "T", "P"];

/** A size text such as "12.34 GB" in bytes; none without a known unit letter. */
export function parseSizeText(text: unknown): number | undefined {
  if (typeof text !== "string" || text === "") return undefined;
  const m = SIZE.exec(text);
  if (!m) return undefined;
  const value = Number(m[1]);
  const power = POWERS.indexOf(m[2].toUpperCase());
  if (!Number.isFinite(value) || power < 0) return undefined;
  return Math.round(value * 1024 ** power);
}

export interface PlanUsage {
  available: boolean;
  pct: number;
  usedText: string;
  totalText: string;
  remainingText: string;
  expire: string;
}

type JsonObject = { [key: string]: JsonValue };
const isJsonObject = (v: JsonValue | undefined): v is JsonObject => v !== null && typeof v === "object" && !Array.isArray(v);

/** A source's plan (the provider's usage header as read) as an object; none is an empty one. */
const planObject = (plan: JsonValue | null | undefined): JsonObject => (plan != null && isJsonObject(plan) ? plan : {});

/** The plan's further lines ("items"), the texts among them. */
export function planItems(plan: JsonValue | null | undefined): string[] {
  const items = planObject(plan).items;
  return Array.isArray(items) ? items.filter((i): i is string => typeof i === "string") : [];
}

export function planUsage(plan: JsonValue | null | undefined): PlanUsage {
  const p = planObject(plan);
  let used = parseSizeText(p.used);
  let total = parseSizeText(p.total);
  const remaining = parseSizeText(p.remaining);
  if (total === undefined && used !== undefined && remaining !== undefined) total = used + remaining;
  if (used === undefined && total !== undefined && remaining !== undefined) used = Math.max(0, total - remaining);
  const available = total !== undefined && used !== undefined;
  const pct = available ? Math.min(100, Math.max(0, (used! / total!) * 100)) : 0;
  const text = (given: unknown, n: number | undefined) =>
    typeof given === "string" && given !== "" ? given : available ? formatBytes(n) : "—";
  return {
    available,
    pct: Number.isFinite(pct) ? pct : 0,
    usedText: text(p.used, used),
    totalText: text(p.total, total),
    remainingText: typeof p.remaining === "string" ? p.remaining : "",
    expire: typeof p.expire === "string" ? p.expire : "",
  };
}

/** The net-test cache by node key: each entry is what the latest measurement of any kind wrote. */
export type NetTests = Readonly<Record<string, JsonValue>>;

export type SortKey = "name" | "type" | "region" | "server" | "entryLatency" | "jitter";

function sortValue(n: ListedNode, key: SortKey, tests: NetTests): string | number {
  const entry = tests[netTestKey(n)];
  const t = entry !== undefined && isJsonObject(entry) ? entry : undefined;
  switch (key) {
    case "type":
      return String(n.type ?? "");
    case "server":
      return String(n.server ?? "");
    case "region":
      return typeof n.region === "string" ? n.region : "";
    case "entryLatency":
      return typeof t?.entryLatency === "number" ? t.entryLatency : Infinity;
    case "jitter":
      return typeof t?.jitter === "number" ? t.jitter : Infinity;
    default:
      return String(n.name ?? "");
  }
}

// One collator for every comparison: localeCompare builds one per call, which a 25,000-node sort feels.
const collator = new Intl.Collator("zh-CN");

/** Sorts a record's nodes; an untested node's figure counts as infinite. */
export function sortNodes<N extends ListedNode>(nodes: readonly N[], key: SortKey, dir: 1 | -1, tests: NetTests): N[] {
  const keyed = nodes.map((n) => ({ n, v: sortValue(n, key, tests) }));
  keyed.sort((a, b) => {
    if (typeof a.v === "number" && typeof b.v === "number") return a.v === b.v ? 0 : (a.v - b.v) * dir;
    return collator.compare(String(a.v), String(b.v)) * dir;
  });
  return keyed.map((k) => k.n);
}

/** What the link between a template and a source is read from: the template's own fields, else its layers'. */
export type LinkedTemplate = Partial<Pick<TemplateItem, "name" | "sourceSubscriptionId" | "sourceSubscriptionName" | "ruleLayers">>;

/** Names of the templates an import record or source brought in, by id or by name. */
export function linkedTemplateNames(templates: readonly (LinkedTemplate | null)[] | undefined, id: string, name: string): string[] {
  const list = Array.isArray(templates) ? templates : [];
  const field = (t: LinkedTemplate, k: "sourceSubscriptionId" | "sourceSubscriptionName"): unknown => {
    if (t[k] !== undefined) return t[k];
    const layers = t.ruleLayers;
    return layers != null && isJsonObject(layers) ? layers[k] : undefined;
  };
  return list
    .filter((t): t is LinkedTemplate => t !== null && typeof t === "object")
    .filter((t) => {
      const sid = field(t, "sourceSubscriptionId");
      const sname = field(t, "sourceSubscriptionName");
      return (typeof sid === "string" && sid === id) || (typeof sname === "string" && sname !== "" && sname === name);
    })
    .map((t) => (t.name == null ? "" : String(t.name)));
}

/** The templates of list_templates' answer; none when it is missing. */
export const templatesOf = (reply: Partial<TemplateList> | undefined): TemplateItem[] =>
  Array.isArray(reply?.templates) ? reply.templates : [];

/** What to do with linked templates when the prompt is off: what the user chose when switching it off. */
export type TemplateChoice = "all" | "nodes";
export const TEMPLATE_CHOICE_KEY = "templateDeleteChoice";
export const rememberedTemplateChoice = (settings: Pick<HostSettings, typeof TEMPLATE_CHOICE_KEY> | undefined): TemplateChoice =>
  settings?.[TEMPLATE_CHOICE_KEY] === "nodes" ? "nodes" : "all";

export const STRATEGY_CHOICE_KEY = "strategyImportChoice";

/** How often and by which road a source is fetched again. */
export const PERIODS = [
  ["off", "关闭"],
  ["6h", "每 6 小时"],
  ["12h", "每 12 小时"],
  ["24h", "每天"],
  ["weekly", "每周"],
] as const;
export const CHANNELS = [
  ["direct", "直连"],
  ["proxy", "通过本地代理"],
] as const;
/** The label of a key in one of those lists; an unknown key as itself. */
export const labelOf = (list: readonly (readonly [string, string])[], key: unknown) =>
  list.find(([k]) => k === key)?.[1] ?? (key == null ? "—" : String(key));


export const protocolLabel = (n: ListedNode) => (n.reality ? `${n.type}+reality` : String(n.type ?? ""));

export function base64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

/** What the subscriptions screen hands its tabs. */
export interface Frame {
  /** The import records (with counts); a record's rows are read when it is opened. */
  records: ImportRecord[];
  /** The summary is still being read: nothing may say there are no nodes yet. */
  loading: boolean;
  tests: NetTests;
  selectedNodeId: string | undefined;
  templateDeletePrompt: boolean;
  settings: HostSettings | undefined;
  testing: string | undefined;
  setStatus: (s: string) => void;
  setTab: (key: string) => void;
  refresh: () => Promise<void>;
  /** Tests the nodes of one import record, or all nodes for "all". */
  testNodes: (marker: string, importId?: string) => Promise<void>;
}
