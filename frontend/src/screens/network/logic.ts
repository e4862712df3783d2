// The network screen's exit list and default exit, derived from the host's state, strategies and pools.

import type { ConnectionRow, UpsertPresetInput } from "../../lib/host/commands.gen";
import type { HostSettings } from "../../lib/host/api";

import type { Loose } from "../../lib/host/answers";
import { pickText } from "../../kit/kernel-picks";

export type Obj = Loose;

const arr = (v: unknown): Obj[] => (Array.isArray(v) ? v : []);

export const EXIT_MODES = [
  { key: "urltest", label: "自动", editor: "自动：按 HTTP 延迟自动选择最优出口。", panel: "自动：按 HTTP 延迟自动选择最优出口。" },
  {
    key: "smart",
    label: "智能",
    editor: "智能：基于 quality 评分（延迟+抖动+丢包）每 15 分钟选最优出口。",
    panel: "智能：基于 quality 评分（延迟+抖动+丢包）每 15 分钟选最优出口。",
  },
  { key: "selector", label: "手动", editor: "手动：固定使用选中的出口，可手动切换。", panel: "手动：固定使用选中的出口，可手动切换。" },
  { key: "fallback", label: "故障转移", editor: "故障转移：按顺序优先，故障后自动切换。", panel: "故障转移：按顺序优先，故障后自动切换。" },
  { key: "load-balance", label: "负载均衡", editor: "负载均衡：在出口间分摊流量。", panel: "负载均衡：在多个出口间分配流量。" },
] as const;

export const modeInfo = (key: string) => EXIT_MODES.find((m) => m.key === key);

export function normalizeExitMode(word: unknown): string {
  const w = typeof word === "string" ? word : "";
  switch (w.toLowerCase()) {
    case "自动":
      return "urltest";
    case "智能":
    case "smart":
      return "smart";
    case "手动":
    case "select":
      return "selector";
    case "故障转移":
      return "fallback";
    case "负载均衡":
    case "loadbalance":
      return "load-balance";
  }
  return w;
}

export function presetMode(word: unknown): string {
  const m = normalizeExitMode(word);
  return m === "selector" ? "select" : m === "load-balance" ? "loadbalance" : m;
}

export const strategyModeWord = (word: string) => (word === "load-balance" ? "loadbalance" : word);

export function exitModeLabel(kind: unknown): string {
  if (kind === "direct") return "直连";
  if (kind === "block") return "拦截";
  return modeInfo(normalizeExitMode(kind))?.label ?? String(kind ?? "");
}

export const needsNode = (mode: string) => mode === "selector" || mode === "smart";

export const CUSTOM_PRESET = "preset_custom_default";
export const SPECIAL_IDS = ["__direct__", "__block__"];

export interface NetState {
  settings: { selectedNodeId?: string; defaultPresetId?: string };
  nodes: Obj[];
  node: Obj | undefined;
  activeGroups: string[];
  group: { mode: string; nodeIds: string[] } | undefined;
  /** The strategy the default route takes, by its id (its nodes are resolved by the host). */
  currentStrategyId?: string;
}

export const NET_PLACEHOLDER: NetState = { settings: {}, nodes: [], node: undefined, activeGroups: [], group: undefined };

/** The settings' node group: its ids, or every node when it names them all ("all"). */
export function settingsGroup(settings: Obj, nodes: Obj[]): { mode: string; nodeIds: string[] } | undefined {
  const group = settings?.strategyGroup;
  const mode = typeof settings?.strategyMode === "string" ? settings.strategyMode : "urltest";
  if (group === "all") return nodes.length > 0 ? { mode, nodeIds: nodes.map((n) => String(n.id)) } : undefined;
  return Array.isArray(group) && group.length > 0 ? { mode, nodeIds: group.map(String) } : undefined;
}

export function toNetState(state: Obj, subs: Obj, settings: Obj): NetState {
  const nodes = arr(subs?.subscriptions);
  const sel = typeof settings?.selectedNodeId === "string" ? settings.selectedNodeId : undefined;
  return {
    settings: {
      selectedNodeId: sel,
      defaultPresetId: typeof settings?.defaultPresetId === "string" ? settings.defaultPresetId : undefined,
    },
    nodes,
    node: nodes.find((n) => n.id === sel) ?? nodes[0],
    activeGroups: Array.isArray(state?.activeGroups) ? state.activeGroups : [],
    group: settingsGroup(settings, nodes),
    currentStrategyId: typeof settings?.currentStrategyId === "string" ? settings.currentStrategyId : undefined,
  };
}

export interface ExitEntry {
  id: string;
  name: string;
  kind: string;
  groupKind?: string;
  nodes: Obj[];
  nodeCount: number;
  members: Obj[];
  selectedMemberId?: string;
  isDefault: boolean;
  strategy?: Obj;
}

export function defaultEntry(net: NetState, presets: Obj[]): ExitEntry {
  const id = net.settings.defaultPresetId;
  const preset = id && !SPECIAL_IDS.includes(id) ? presets.find((p) => p.id === id) : undefined;
  const special = id === "__direct__" || id === "__block__";
  const nodes = special ? [] : preset ? net.nodes.filter((n) => arr(preset.nodeIds).includes(n.id)) : net.nodes;
  return {
    id: id ?? "__default__",
    name: id === "__direct__" ? "直连" : id === "__block__" ? "拦截" : preset ? String(preset.name) : "全部订阅",
    kind: id === "__direct__" ? "direct" : id === "__block__" ? "block" : preset ? normalizeExitMode(preset.mode) : (net.group?.mode ?? "urltest"),
    nodes,
    nodeCount: nodes.length,
    members: nodes.map((n) => ({ type: "exit", ref: n.id })),
    selectedMemberId: preset?.selectedNodeId ? String(preset.selectedNodeId) : special ? undefined : net.settings.selectedNodeId,
    isDefault: true,
  };
}

export function exitEntries(net: NetState, strategies: Obj[], presets: Obj[]): ExitEntry[] {
  const list = strategies
    .filter((s) => (s.nodeCount ?? 0) > 0)
    .sort((a, b) => (b.priority ?? 0) - (a.priority ?? 0) || String(a.name ?? "").localeCompare(String(b.name ?? ""), "zh-CN"))
    .map(
      (s): ExitEntry => ({
        id: String(s.id),
        name: String(s.name ?? s.id),
        kind: String(s.kind ?? ""),
        groupKind: s.groupKind,
        nodes: arr(s.nodes),
        nodeCount: s.nodeCount ?? 0,
        members: arr(s.members),
        selectedMemberId: s.selectedMemberId,
        isDefault: false,
        strategy: s,
      }),
    );
  if (net.nodes.length > 0) list.push(defaultEntry(net, presets));
  return list;
}

export function isCurrentExit(e: ExitEntry, net: NetState): boolean {
  if (e.isDefault) return true;
  if (net.currentStrategyId) return e.id === net.currentStrategyId;
  const ids = e.nodes.map((n) => n.id);
  const g = net.group?.nodeIds ?? [];
  return ids.length === g.length && ids.every((id) => g.includes(id)) && normalizeExitMode(e.kind) === normalizeExitMode(net.group?.mode ?? "");
}

export function isLoaded(e: ExitEntry, net: NetState): boolean {
  if (e.isDefault || !e.strategy) return false;
  const s = e.strategy;
  return (s.tag && net.activeGroups.includes(s.tag)) || (s.target && net.activeGroups.includes(s.target));
}

export function currentNode(e: ExitEntry, net: NetState): Obj | undefined {
  if (e.selectedMemberId) return e.nodes.find((n) => n.id === e.selectedMemberId);
  if (e.isDefault) return e.nodes.length > 0 && (e.kind === "selector" || e.kind === "smart") ? net.node : undefined;
  return e.nodes[0];
}

/** The kernel's tags of an entry's group: the default runs as default-pool (a pool) or strategy (the plain plan). */
export function entryTags(e: ExitEntry): string[] {
  if (e.isDefault) return ["default-pool", "strategy"];
  const s = e.strategy ?? {};
  return [String(s.tag || s.target || s.name || e.name)];
}

/**
 * The exit an entry shows: what the running kernel reports for its group (a node by its name, else the
 * kernel's own outbound or another group in words), the stored pick only while the kernel says nothing.
 */
export function shownNode(e: ExitEntry, net: NetState, picks: Record<string, string>, strategies: Obj[]): Obj | undefined {
  const now = entryTags(e)
    .map((t) => picks[t])
    .find((v) => typeof v === "string" && v !== "");
  if (!now) return currentNode(e, net);
  return e.nodes.find((n) => n.name === now) ?? net.nodes.find((n) => n.name === now) ?? { id: `kernel:${now}`, name: pickText(now, strategies) };
}

export function memberScore(t: Obj | undefined): number | undefined {
  if (typeof t?.quality === "number") return Math.max(0, Math.min(100, Math.round(t.quality)));
  if (typeof t?.latency === "number") return Math.max(0, Math.round(100 - (Math.min(t.latency, 300) / 300) * 100));
  return undefined;
}

export const netTestKey = (n: Obj) => `${n.type}|${String(n.server ?? "").toLowerCase()}|${n.port}`;

export type Source = "all" | "direct" | "block" | "preset" | "nodes";

export interface EditorState {
  source: Source;
  presetId: string | undefined;
  nodeIds: string[];
  mode: string;
  defaultNode: string;
}

export function editorFrom(net: NetState, presets: Obj[]): EditorState {
  const id = net.settings.defaultPresetId;
  const custom = presets.find((p) => p.id === CUSTOM_PRESET);
  const customIds = arr(custom?.nodeIds).map(String);
  const fromPreset = (p: Obj | undefined) => ({
    mode: p ? normalizeExitMode(p.mode) || "urltest" : "urltest",
    defaultNode: p?.selectedNodeId ? String(p.selectedNodeId) : "",
  });
  if (id === "__direct__") return { source: "direct", presetId: undefined, nodeIds: customIds, mode: "urltest", defaultNode: "" };
  if (id === "__block__") return { source: "block", presetId: undefined, nodeIds: customIds, mode: "urltest", defaultNode: "" };
  if (id === CUSTOM_PRESET) return { source: "nodes", presetId: undefined, nodeIds: customIds, ...fromPreset(custom) };
  if (id) return { source: "preset", presetId: id, nodeIds: customIds, ...fromPreset(presets.find((p) => p.id === id)) };
  return { source: "all", presetId: undefined, nodeIds: customIds, ...allMode(net) };
}

export function allMode(net: NetState): { mode: string; defaultNode: string } {
  const m = normalizeExitMode(net.group?.mode ?? "urltest") || "urltest";
  return { mode: m === "selector" ? "urltest" : m, defaultNode: net.settings.selectedNodeId ?? "" };
}

export type ExitAction =
  | { call: "setDefaultStrategy"; mode: string; memberId?: string }
  | { call: "applyDefaultPreset"; id: string }
  | { call: "upsertThenApply"; input: UpsertPresetInput & { id: string } };

/** What saving the default exit does, or why it cannot. */
export function saveDefaultPlan(ed: EditorState, presets: Obj[]): ExitAction | { error: string } {
  const node = needsNode(ed.mode) && ed.defaultNode ? ed.defaultNode : undefined;
  switch (ed.source) {
    case "all":
      return { call: "setDefaultStrategy", mode: strategyModeWord(ed.mode), memberId: node };
    case "direct":
      return { call: "applyDefaultPreset", id: "__direct__" };
    case "block":
      return { call: "applyDefaultPreset", id: "__block__" };
    case "preset": {
      const p = presets.find((x) => x.id === ed.presetId);
      if (!p) return { error: "请选择出口池" };
      const input: UpsertPresetInput & { id: string } = { id: p.id, name: p.name, mode: presetMode(ed.mode), nodeIds: arr(p.nodeIds) as unknown as string[] };
      // A region pool stays one when it becomes the default.
      if (typeof p.region === "string") input.region = p.region;
      if (typeof p.autoGenerated === "boolean") input.autoGenerated = p.autoGenerated;
      if (node) input.selectedNodeId = node;
      return { call: "upsertThenApply", input };
    }
    case "nodes": {
      if (ed.nodeIds.length === 0) return { error: "请至少选择一个出口节点" };
      const input: UpsertPresetInput & { id: string } = { id: CUSTOM_PRESET, name: "自定义出口", mode: presetMode(ed.mode), nodeIds: ed.nodeIds };
      if (node && ed.nodeIds.includes(node)) input.selectedNodeId = node;
      return { call: "upsertThenApply", input };
    }
  }
}

/** The record a mode change sends: the strategy as stored, with the new kind. */
export function modeChangeRecord(s: Obj, mode: string, now: string): Obj {
  const out: Obj = {};
  for (const [k, v] of Object.entries(s)) if (!["nodes", "nodeCount", "groupKind"].includes(k)) out[k] = v;
  return {
    ...out,
    kind: mode,
    enabled: s.enabled ?? true,
    priority: s.priority ?? 100,
    createdAt: s.createdAt ?? now,
    updatedAt: now,
  };
}

// ---- LAN sharing

export interface LanSettings {
  lanShare: boolean;
  lanSharePort: number;
  lanShareAuth: boolean;
  lanShareUsername: string;
  lanSharePassword: string;
  mixedPort: number;
}

export function lanSettings(s: Partial<HostSettings> | null | undefined): LanSettings {
  return {
    lanShare: s?.lanShare === true,
    lanSharePort: typeof s?.lanSharePort === "number" ? s.lanSharePort : 7891,
    lanShareAuth: s?.lanShareAuth === true,
    lanShareUsername: typeof s?.lanShareUsername === "string" ? s.lanShareUsername : "zephlin",
    lanSharePassword: typeof s?.lanSharePassword === "string" ? s.lanSharePassword : "",
    mixedPort: typeof s?.mixedPort === "number" ? s.mixedPort : 7890,
  };
}

export const portDigits = (text: string) => text.replace(/\D/g, "").slice(0, 5);

export function editedPort(text: string): { port: number; valid: boolean } {
  const port = text === "" ? 7891 : Number.parseInt(text, 10);
  return { port, valid: Number.isInteger(port) && port >= 1 && port <= 65535 };
}

const PASSWORD_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

/** A password for a proxy opened to the network: 16 characters from the page's random source. */
export function generatePassword(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  const out: string[] = [];
  // Bytes past the largest multiple of the alphabet are drawn again, so every character is equally likely.
  const limit = 256 - (256 % PASSWORD_ALPHABET.length);
  while (out.length < 16) {
    for (const b of random(32)) {
      if (b < limit && out.length < 16) out.push(PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length]);
    }
  }
  return out.join("");
}

export interface Device {
  name: string;
  ip: string;
  type: string;
  icon: "tv" | "phone" | "laptop" | "wifi";
}

export function guessDeviceKind(process: unknown, host: unknown): { type: string; icon: Device["icon"] } {
  const p = typeof process === "string" ? process.toLowerCase() : "";
  const h = typeof host === "string" ? host.toLowerCase() : "";
  if (p.includes("tv") || p.includes("appletv") || h.includes("tv")) return { type: "智能电视", icon: "tv" };
  if (p.includes("iphone") || p.includes("ios") || h.includes("iphone")) return { type: "iPhone", icon: "phone" };
  if (p.includes("android") || h.includes("android")) return { type: "Android", icon: "phone" };
  if (p.includes("windows") || p.includes("microsoft") || h.includes("desktop")) return { type: "Windows", icon: "laptop" };
  if (p.includes("macos") || p.includes("mac ") || p.includes("darwin")) return { type: "macOS", icon: "laptop" };
  if (p.includes("linux")) return { type: "Linux", icon: "laptop" };
  return { type: "—", icon: "wifi" };
}

const local = (ip: string) => ip === "" || ip === "127.0.0.1" || ip === "::1" || ip.startsWith("127.");

export function onlineDevices(connections: Partial<Pick<ConnectionRow, "sourceIp" | "process" | "host">>[]): Device[] {
  const seen = new Map<string, Device>();
  for (const c of connections) {
    const ip = typeof c.sourceIp === "string" ? c.sourceIp : "";
    if (local(ip)) continue;
    const kind = guessDeviceKind(c.process, c.host);
    const d = seen.get(ip);
    if (!d) {
      const proc = typeof c.process === "string" && c.process ? c.process.split(/[\\/]/).pop() || c.process : "";
      seen.set(ip, { ip, ...kind, name: kind.type === "—" ? "未知设备" : proc || kind.type });
    } else if (d.type === "—") {
      d.type = kind.type;
      d.icon = kind.icon;
      if (kind.type === "—") d.name = "未知设备";
    }
  }
  return [...seen.values()].slice(0, 20);
}
