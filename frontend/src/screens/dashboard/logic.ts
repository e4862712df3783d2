// What the dashboard works out from its reads; kept apart from the components so it can be tested alone.

import { present } from "../../lib/host/answers";
import type { HostSettings, NodeRow, StateSnapshot } from "../../lib/host/api";
import type { ChartMinute, ConnectionRow, HealthSummary, RulesOverview } from "../../lib/host/commands.gen";
import type { NetTest, NetTests } from "../../kit/net-test";

/** What the exit figures read of a connection row. */
export type ConnRef = Partial<Pick<ConnectionRow, "out" | "outTag" | "chains" | "upBytes" | "downBytes">>;

export interface DashSettings {
  tun: boolean;
  systemProxy: boolean;
  mixedPort: number;
  selectedNodeId?: string;
  sniffEnabled?: boolean;
  dnsHijack?: boolean;
  dnsFakeIp?: boolean;
}

export interface DashState {
  connected: boolean;
  connectionState: string;
  tunActive?: boolean;
  settings: DashSettings;
  nodes: DashNode[];
  node?: DashNode;
}

/**
 * A node as the dashboard shows it: a lean row of the node list (the host may leave a field out), or
 * what the kernel runs in a group where that is no node (its own outbound or another group).
 */
export interface DashNode extends Partial<Pick<NodeRow, "name" | "type" | "server" | "port">> {
  id: string;
  /** A flag on the lean rows, the settings on a whole node. */
  reality?: unknown;
  /** The kernel's tag where the exit is no node. */
  kernelExit?: string;
  direct?: boolean;
}

export const DASH_PLACEHOLDER: DashState = {
  connected: false,
  connectionState: "disconnected",
  settings: { tun: false, systemProxy: true, mixedPort: 7890 },
  nodes: [],
};

export function toDashState(
  state: Partial<Pick<StateSnapshot, "connected" | "connectionState" | "tunActive">> | undefined,
  subs: { subscriptions?: readonly (DashNode | null)[] | null },
  settings: Partial<HostSettings> | undefined,
): DashState {
  const port = Number(settings?.mixedPort);
  const s: DashSettings = {
    tun: settings?.tun === true,
    systemProxy: settings?.systemProxy === true,
    mixedPort: Number.isFinite(port) && port !== 0 && typeof settings?.mixedPort === "number" ? port : 7890,
    selectedNodeId: settings?.selectedNodeId ?? undefined,
    sniffEnabled: settings?.sniffEnabled ?? true,
    dnsHijack: settings?.dnsHijack ?? true,
    dnsFakeIp: settings?.dnsFakeIp === true,
  };
  const nodes = present(subs?.subscriptions);
  const node = nodes.find((n) => n.id === s.selectedNodeId) ?? nodes[0];
  return {
    connected: !!state?.connected,
    connectionState: state?.connectionState || "disconnected",
    tunActive: state?.tunActive,
    settings: s,
    nodes,
    node,
  };
}


export interface ExitGroup {
  id: string;
  name: string;
  kind?: string;
  priority?: number;
  tag?: string;
  target?: string;
  nodeCount: number;
  classifierCount: number;
  memberNames: string[];
  now?: string;
}

/** What the exit groups read of a strategy of the view. */
export interface GroupSource {
  id?: string;
  name: string;
  kind?: string;
  groupKind?: string | null;
  priority?: number | null;
  tag?: string | null;
  target?: string | null;
  nodeCount?: number;
  members?: readonly unknown[] | null;
  classifiers?: readonly unknown[] | null;
  nodes?: readonly { id?: string; name?: string }[] | null;
  selectedMemberId?: string | null;
}

export function exitGroups(view: { strategies?: readonly (GroupSource | null)[] | null } | undefined): ExitGroup[] {
  const list = present(view?.strategies);
  const made = list
    .filter((s) => (Array.isArray(s.members) && s.members.length > 0) || (Array.isArray(s.nodes) && s.nodes.length > 0))
    .map((s): ExitGroup & { rank: number } => {
      const classifiers = Array.isArray(s.classifiers) ? s.classifiers.length : 0;
      return {
        id: s.id ?? "",
        name: s.name,
        kind: s.groupKind ?? s.kind,
        priority: s.priority ?? undefined,
        tag: s.tag ?? undefined,
        target: s.target ?? undefined,
        nodeCount: s.nodeCount ?? s.nodes?.length ?? s.members?.length ?? 0,
        classifierCount: classifiers,
        memberNames: present(s.nodes).flatMap((n) => n.id ?? n.name ?? []),
        now: s.selectedMemberId ?? undefined,
        rank: classifiers > 0 ? (typeof s.priority === "number" ? s.priority : 0) : -1,
      };
    });
  return made
    .map((g, i) => ({ g, i }))
    .sort((a, b) => b.g.rank - a.g.rank || a.i - b.i)
    .map(({ g }) => {
      const { rank: _rank, ...rest } = g;
      return rest;
    });
}

export function kindLabel(kind: unknown): string {
  if (typeof kind !== "string" || !kind) return "";
  const k = kind.toLowerCase();
  const map: Record<string, string> = {
    urltest: "自动",
    smart: "智能",
    selector: "手动",
    fallback: "故障转移",
    "load-balance": "负载均衡",
    loadbalance: "负载均衡",
  };
  return map[k] ?? kind;
}

export function nodeScore(t: NetTest | undefined): number {
  if (!t) return 0;
  if (typeof t.quality === "number") return Math.max(0, Math.min(100, Math.round(t.quality)));
  if (typeof t.latency === "number") return Math.max(0, Math.round(100 - (Math.min(t.latency, 1000) / 1000) * 100));
  return 0;
}

export interface ExitStats {
  count: number;
  up: number;
  down: number;
}

export function exitStats(conns: ConnRef[], name: string | undefined): ExitStats {
  const r = { count: 0, up: 0, down: 0 };
  if (name === undefined) return r;
  for (const c of conns) {
    if (c?.outTag === name || c?.out === name || (Array.isArray(c?.chains) && c.chains[0] === name)) {
      r.count++;
      r.up += Number(c.upBytes) || 0;
      r.down += Number(c.downBytes) || 0;
    }
  }
  return r;
}

/** Traffic of the connections whose outbound tag or outbound is the group. */
export function groupTraffic(conns: ConnRef[], name: string): { up: number; down: number } {
  let up = 0;
  let down = 0;
  for (const c of conns) {
    if (c?.outTag === name || c?.out === name) {
      up += Number(c.upBytes) || 0;
      down += Number(c.downBytes) || 0;
    }
  }
  return { up, down };
}

/** The test entry of a node: by id, else by name when allowed. */
export function testEntry(tests: NetTests, node: DashNode | undefined, byName: boolean): NetTest | undefined {
  if (!node) return undefined;
  const all = Object.values(tests ?? {});
  return all.find((t) => t?.id !== undefined && t.id === node.id) ?? (byName ? all.find((t) => t?.name !== undefined && t.name === node.name) : undefined);
}

export function findNode(nodes: DashNode[], ref: string | undefined): DashNode | undefined {
  if (ref === undefined) return undefined;
  return nodes.find((n) => n?.id === ref) ?? nodes.find((n) => n?.name === ref);
}

export function groupNode(g: ExitGroup | undefined, nodes: DashNode[]): DashNode | undefined {
  if (!g) return undefined;
  if (g.now) {
    const n = findNode(nodes, g.now);
    if (n) return n;
  }
  return g.memberNames.length ? findNode(nodes, g.memberNames[0]) : undefined;
}

export const kernelGroupName = (g: ExitGroup) => g.tag || g.target || g.name;

/** Marks an exit that is not one of the nodes: the kernel runs its own outbound or another group. */
export const KERNEL_EXIT = "kernelExit";

/**
 * What the kernel runs in a group, as the row the views show: the node of that name, else the kernel's
 * own outbound in words ("direct" is 直连, never the first member of the group).
 */
export function kernelExit(now: unknown, nodes: DashNode[], groups: ExitGroup[]): DashNode | undefined {
  if (typeof now !== "string" || now === "") return undefined;
  const node = nodes.find((n) => n?.name === now);
  if (node) return node;
  const builtin: Record<string, string> = { direct: "直连", DIRECT: "直连", block: "阻断", REJECT: "阻断" };
  const group = groups.find((g) => kernelGroupName(g) === now);
  const name = builtin[now] ?? group?.name ?? now;
  return { [KERNEL_EXIT]: now, id: `kernel:${now}`, name, direct: now === "direct" || now === "DIRECT", type: group ? "group" : now };
}

export function protocolText(n: DashNode): string {
  if (n?.[KERNEL_EXIT] !== undefined) return n.direct ? "不经代理" : "内核出站";
  // The lean rows flag reality with true, a whole node carries its settings.
  const reality = n?.reality === true || (!!n?.reality && typeof n.reality === "object");
  return `${typeof n?.type === "string" ? n.type : ""}${reality ? "+reality" : ""}`;
}

/** The nodes of a group's member names: by id, else by name, each node handed out once. */
export function baseRows<N extends DashNode>(group: ExitGroup | undefined, nodes: N[]): N[] {
  if (!group || group.memberNames.length === 0) return nodes;
  const byId = new Map<unknown, N[]>();
  const byName = new Map<unknown, N[]>();
  for (const n of nodes) {
    for (const [map, k] of [[byId, n?.id], [byName, n?.name]] as const) {
      const list = map.get(k);
      if (list) list.push(n);
      else map.set(k, [n]);
    }
  }
  const taken = new Set<N>();
  const nextFree = (list: N[] | undefined) => list?.find((x) => !taken.has(x));
  const out: N[] = [];
  for (const m of group.memberNames) {
    const n = nextFree(byId.get(m)) ?? nextFree(byName.get(m));
    if (n) {
      taken.add(n);
      out.push(n);
    }
  }
  return out.length ? out : nodes;
}

export interface TestIndex {
  byId: Map<unknown, NetTest>;
  byName: Map<unknown, NetTest>;
}

/** The net-test entries by node id and by node name, the first entry winning as a search would. */
export function indexTests(tests: NetTests | undefined): TestIndex {
  const byId = new Map<unknown, NetTest>();
  const byName = new Map<unknown, NetTest>();
  for (const t of Object.values(tests ?? {})) {
    if (t?.id !== undefined && !byId.has(t.id)) byId.set(t.id, t);
    if (t?.name !== undefined && !byName.has(t.name)) byName.set(t.name, t);
  }
  return { byId, byName };
}

export function indexedTest(index: TestIndex, node: Pick<DashNode, "id" | "name"> | undefined, byName: boolean): NetTest | undefined {
  if (!node) return undefined;
  return index.byId.get(node.id) ?? (byName ? index.byName.get(node.name) : undefined);
}

/** exitStats of every exit name at once: each connection counts once for each distinct name it carries. */
export function statsByExit(conns: ConnRef[]): Map<unknown, ExitStats> {
  const out = new Map<unknown, ExitStats>();
  for (const c of conns) {
    const names = new Set([c?.outTag, c?.out, Array.isArray(c?.chains) ? c.chains[0] : undefined]);
    names.delete(undefined);
    for (const name of names) {
      let s = out.get(name);
      if (!s) out.set(name, (s = { count: 0, up: 0, down: 0 }));
      s.count++;
      s.up += Number(c.upBytes) || 0;
      s.down += Number(c.downBytes) || 0;
    }
  }
  return out;
}

export type SortKey = "name" | "type" | "server" | "latency" | "jitter" | "loss" | "score" | "conns" | "traffic";
export const ASCENDING_FIRST: readonly SortKey[] = ["name", "type", "server"];

export interface RowCtx<N extends DashNode = DashNode> {
  test: (n: N) => NetTest | undefined;
  stats: (n: N) => ExitStats;
}

const MISSING = 99999;
const num = (v: unknown) => (typeof v === "number" ? v : MISSING);

export function sortRows<N extends DashNode>(rows: N[], key: SortKey, asc: boolean, ctx: RowCtx<N>): N[] {
  const collator = new Intl.Collator(undefined);
  const keyOf = (n: N): string | number => {
    switch (key) {
      case "name":
        return String(n.name ?? "");
      case "server":
        return String(n.server ?? "");
      case "type":
        return protocolText(n);
      case "latency":
      case "jitter":
      case "loss":
        return num(ctx.test(n)?.[key]);
      case "score":
        return nodeScore(ctx.test(n));
      case "conns":
        return ctx.stats(n).count;
      case "traffic": {
        const s = ctx.stats(n);
        return s.down + s.up;
      }
    }
  };
  // Each row's score and key are worked out once, not once per comparison.
  const pre = rows
    .map((n, i) => ({ n, i, s: nodeScore(ctx.test(n)) }))
    .sort((a, b) => b.s - a.s || a.i - b.i)
    .map((x, i) => ({ n: x.n, i, k: keyOf(x.n) }));
  const cmp = (a: string | number, b: string | number) =>
    typeof a === "number" && typeof b === "number" ? a - b : collator.compare(String(a), String(b));
  return pre.sort((a, b) => (asc ? cmp(a.k, b.k) : -cmp(a.k, b.k)) || a.i - b.i).map((x) => x.n);
}

export { formatBytes } from "../../kit/format";

export function formatMbps(bytesPerSecond: number | undefined | null): string {
  const v = ((Number(bytesPerSecond) || 0) * 8) / 1_000_000;
  return v >= 100 ? Math.round(v).toString() : v.toFixed(1);
}

export interface Bar {
  up: number;
  down: number;
  active: boolean;
  topRounded: "down" | "up" | "none";
}

export const CHART_HEIGHT = 96;

/** Fourteen past minutes and the one in progress, scaled to the busiest past minute (at least 1 MiB). */
type Bucket = Partial<ChartMinute>;
export function chartBars(chart: { history?: Bucket[]; current?: Bucket } | undefined): Bar[] {
  const history: Bucket[] = Array.isArray(chart?.history) ? chart.history.slice(-14) : [];
  const empty = { up: 0, down: 0 };
  const buckets: Bucket[] = [...Array<Bucket>(14 - history.length).fill(empty), ...history, chart?.current ?? empty];
  const total = (b: Bucket) => (Number(b?.up) || 0) + (Number(b?.down) || 0);
  const scale = Math.max(1_048_576, ...history.map(total));
  return buckets.map((b, i) => {
    const up = Number(b?.up) || 0;
    const n = total(b);
    const active = i === 14;
    if (n <= 0) return { up: 0, down: 2, active, topRounded: "down" };
    const h = Math.min(1, n / scale) * CHART_HEIGHT;
    const upH = (up / n) * h;
    const downH = h - upH;
    return { up: upH, down: downH, active, topRounded: downH > 0 ? "down" : upH > 0 ? "up" : "none" };
  });
}

export type Verdict = "up" | "down" | "unknown" | "untested";

/** What a test entry says of its node: a test that could not reach its target says nothing. */
export function nodeVerdict(t: NetTest | undefined): Verdict {
  if (!t) return "untested";
  if (t.unknown === true) return "unknown";
  if (typeof t.latency === "number" || typeof t.entryLatency === "number") return "up";
  if (t.loss === 100 || (typeof t.error === "string" && t.error !== "")) return "down";
  return "untested";
}

export const UNKNOWN_TIP = "测试目标不可达，无法判断节点是否可用";

export function healthScore(t: NetTest | undefined, latency: number | undefined): number | undefined {
  if (typeof t?.quality === "number") return Math.max(0, Math.min(100, Math.round(t.quality)));
  if (typeof latency === "number") return Math.max(0, Math.min(100, Math.round(100 - (latency / 400) * 60)));
  return undefined;
}

export interface StatusLook {
  text: string;
  tone: "warn" | "good" | "accent" | "bad" | "faint";
}

/** The figures of the exit in use: its own test first, the health probe only where the test says nothing. */
export interface ExitFigures {
  score?: number;
  latency?: number;
  jitter?: number;
  loss?: number;
  availability?: number;
  // The last test could not reach its target: nothing is known of the exit.
  unknown: boolean;
  // The exit failed its test (or every probe of it was lost).
  dead: boolean;
}

export function exitFigures(test: NetTest | undefined, probe: Partial<HealthSummary> | undefined, connected: boolean, hasExit: boolean): ExitFigures {
  const health: Partial<HealthSummary> = probe ?? {};
  const pick = (k: "latency" | "jitter" | "loss"): number | undefined => {
    const own = test?.[k];
    const probed = health[k];
    return typeof own === "number" ? own : typeof probed === "number" ? probed : undefined;
  };
  const latency = pick("latency");
  const jitter = pick("jitter");
  const verdict = nodeVerdict(test);
  const unknown = connected && (verdict === "unknown" || (verdict === "untested" && health.unknown === true));
  const loss = unknown ? undefined : pick("loss");
  const availability = unknown
    ? undefined
    : typeof health.availability === "number" && verdict !== "down"
      ? health.availability
      : typeof loss === "number"
        ? Math.max(0, 100 - loss)
        : undefined;
  const dead = connected && hasExit && (verdict === "down" || (verdict === "untested" && health.loss === 100));
  return { score: healthScore(test, latency), latency, jitter, loss, availability, unknown, dead };
}

export function statusLook(state: string, connected: boolean, busy: boolean): StatusLook {
  if (busy) return connected ? { text: "断开中", tone: "warn" } : { text: "连接中", tone: "warn" };
  if (connected) return { text: "已连接", tone: "good" };
  if (state === "connecting") return { text: "连接中", tone: "accent" };
  if (state === "disconnecting") return { text: "断开中", tone: "warn" };
  if (state === "failed") return { text: "连接失败", tone: "bad" };
  return { text: "未连接", tone: "faint" };
}

/** What the route path reads of the rules overview. */
export type RulesRead = Partial<Pick<RulesOverview, "rules" | "final">>;

export function ruleSummary(rulesReply: RulesRead | undefined): { value: string; detail: string } {
  if (!rulesReply) return { value: "—", detail: "顺序匹配 · 首条命中" };
  const rules = Array.isArray(rulesReply.rules) ? rulesReply.rules : [];
  if (!rules.length) return { value: "0 条规则", detail: "顺序匹配 · 首条命中" };
  const counts = new Map<string, number>();
  for (const r of rules) {
    const src = typeof r?.source === "string" && r.source ? r.source : "其它";
    counts.set(src, (counts.get(src) ?? 0) + 1);
  }
  const top = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 3);
  return { value: `${rules.length} 条规则`, detail: top.map(([s, c]) => `${s} ${c}`).join(" · ") };
}

export function finalLabel(rulesReply: RulesRead | undefined): string {
  const f = rulesReply?.final;
  if (f === "direct") return "直连";
  if (f === "block") return "拦截";
  return typeof f === "string" && f ? f : "无策略";
}
