import { PLAIN_COMMANDS, methodName, plainArgs, type AnswerOf, type PlainApi } from "./api-table";
import type {
  AppStateView,
  CommandAnswers,
  CommandArgs,
  CommandName,
  ConnectInput,
  FetchSubscriptionInput,
  NodeRows as NodeRowsAnswer,
  ProxyNode,
  SelectedNode,
  StatusView,
  StrategiesReply,
  StrategyReplyItem,
  TextParsed,
  UrlImported,
  UserRule,
} from "./commands.gen";
import { invokeHost } from "./transport";

// The command table declares what each command takes and answers (commands.gen.ts); the host's answer
// is taken as the table declares it.
/** How the page reaches the host: a command and its arguments, the answer as it came. */
type Direct = (cmd: string, args?: object) => Promise<unknown>;
/** A command sent with its arguments as the program's table has them. */
type Invoke = <C extends CommandName>(
  cmd: C,
  ...args: Record<string, never> extends CommandArgs[C] ? [args?: CommandArgs[C]] : [args: CommandArgs[C]]
) => Promise<AnswerOf<C>>;

/** The settings object, as get_settings answers it. */
export type HostSettings = CommandAnswers["get_settings"];

export const SERVICE_NAME = "zephlin-desktop";

export interface LastError {
  code: string;
  message: string;
  retryable: boolean;
}

export interface StatusRecord {
  ok: boolean;
  service: string;
  kernel: string;
  kernelRunning: boolean;
  connected: boolean;
  status: string;
  message?: string;
  lastError?: LastError;
}

/** A node as a list shows it: a row of get_node_rows as an object, its null members left out. */
export interface NodeRow {
  id: string;
  name: string;
  type: string;
  server: string;
  port: number;
  region?: string;
  reality?: boolean;
  kernelWarning?: string;
}

export interface StateSnapshot {
  connected: boolean;
  connectionState: string;
  kernelRunning: boolean;
  node: NodeRow | SelectedNode | null;
  nodes: NodeRow[];
  settings: HostSettings;
  final: null;
  activeGroups: string[];
  tunActive: boolean;
}

export function toStatus(r: StatusView): StatusRecord {
  const s: StatusRecord = {
    ok: r.ok,
    service: r.service,
    kernel: r.kernel,
    kernelRunning: r.kernel_running,
    connected: r.connected,
    status: r.status,
  };
  if (r.message != null) s.message = r.message;
  if (r.last_error != null) s.lastError = r.last_error;
  return s;
}

export function toStateSnapshot(state: AppStateView, nodesReply: { nodes?: NodeRow[] }, settings: HostSettings): StateSnapshot {
  const nodes = nodesReply?.nodes ?? [];
  const selected = settings?.selectedNodeId;
  const picked = selected ? nodes.find((n) => n?.id === selected) : undefined;
  return {
    connected: state.connected,
    connectionState: state.connection_state || "disconnected",
    kernelRunning: state.kernel_running,
    node: picked ?? state.node ?? null,
    nodes,
    settings,
    final: null,
    activeGroups: state.active_groups ?? [],
    tunActive: state.tun_active,
  };
}

/** A strategy as the host stores it: the view's item without what the reading added. */
export type StoredStrategy = Partial<Omit<StrategyReplyItem, "nodes" | "nodeCount" | "groupKind" | "memberNodeIds">>;

/** A strategy of the view with its nodes as the page's rows (or as whole nodes, where the host sent them). */
export type StrategyView = Omit<StrategyReplyItem, "nodes"> & { nodes: (NodeRows["nodes"][number] | ProxyNode)[] };

export function toStrategiesView(reply: StrategiesReply, nodesReply: { nodes?: readonly NodeRow[] | null }, settings: HostSettings) {
  const byId = new Map<string, NodeRow>();
  for (const n of Array.isArray(nodesReply?.nodes) ? nodesReply.nodes : []) if (typeof n?.id === "string") byId.set(n.id, n);
  const strategies = (Array.isArray(reply?.strategies) ? reply.strategies : []).map((s): StrategyView => {
    if (Array.isArray(s.nodes) && s.nodes.length > 0 && typeof s.nodeCount === "number") return s;
    // The view names its resolved nodes by id; the rows the page holds fill them in.
    if (Array.isArray(s.memberNodeIds)) {
      const nodes = s.memberNodeIds.map((id) => byId.get(String(id))).filter((n) => !!n);
      return { ...s, nodes, nodeCount: typeof s.nodeCount === "number" ? s.nodeCount : nodes.length };
    }
    const nodes = (Array.isArray(s.members) ? s.members : [])
      .filter((m) => m?.type === "exit" && typeof m.ref === "string")
      .map((m) => byId.get(m.ref))
      .filter((n) => !!n);
    return { ...s, nodes, nodeCount: nodes.length };
  });
  const group = settings?.strategyGroup;
  const mode = typeof settings?.strategyMode === "string" ? settings.strategyMode : "urltest";
  const current =
    group === "all"
      ? { mode, nodeIds: [...byId.keys()] }
      : Array.isArray(group) && group.length > 0
        ? { mode, nodeIds: group }
        : null;
  return { ok: true as const, strategies, current };
}

const CONNECT_KEYS = ["config", "proxyHost", "proxyPort", "system_proxy", "dnsHijack", "dnsService"] as const satisfies readonly (keyof ConnectInput)[];

/** The connect command's input: only what the host reads. The node and the settings it connects with are
 *  the stored ones (the selected node, the settings). */
export function connectInput(options: ConnectInput = {}): ConnectInput {
  const input: ConnectInput = {};
  const take = <K extends keyof ConnectInput>(k: K) => {
    if (options[k]) input[k] = options[k];
  };
  for (const k of CONNECT_KEYS) take(k);
  return input;
}

function kernelStatus(running: boolean, connected = running): StatusRecord {
  return {
    ok: true,
    service: SERVICE_NAME,
    kernel: "sing-box",
    kernelRunning: running,
    connected,
    status: connected ? "connected" : "disconnected",
  };
}

export interface NodeRows {
  count: number;
  nodes: NodeRow[];
}

/** The lean node rows of get_node_rows as objects: one per node, with the fields a list shows. */
export function toNodeRows(reply: NodeRowsAnswer): NodeRows {
  const fields = reply?.fields ?? [];
  const nodes = (reply?.rows ?? []).map((row) => {
    const n: Record<string, unknown> = {};
    fields.forEach((f, i) => {
      if (row[i] !== null && row[i] !== undefined) n[f] = row[i];
    });
    return n as unknown as NodeRow;
  });
  return { count: typeof reply?.count === "number" ? reply.count : nodes.length, nodes };
}

// Reads that several screens make as they start: calls made while one is under way share its answer.
const SHARED_READS = new Set(["get_settings", "get_state", "get_rules_overview", "get_subscription_summary", "get_node_rows", "get_strategies_view", "get_strategy_summaries"]);
// Of those, the ones that change only through the page's own commands (or a connection event): their
// answer is kept and shared between screens for a while, so moving between screens does not fetch
// 25,000 node rows and the settings again each time. Any command that is not a read drops them.
const KEPT_READS = new Set(["get_settings", "get_rules_overview", "get_subscription_summary", "get_node_rows", "get_strategies_view", "get_strategy_summaries"]);
export const KEPT_READ_MS = 30_000;
// Commands that only read, though not named get_: they leave the kept answers alone.
const PLAIN_READS = new Set(["resolve_node_ip", "secrets_available", "list_templates", "is_port_available", "core_daemon_status", "simulate_match", "check_update"]);
const isRead = (cmd: string) => cmd.startsWith("get_") || PLAIN_READS.has(cmd);
const forgetters = new Set<() => void>();

/** Drops every kept read answer: the next read asks the host again (after a change the page did not make). */
export function forgetKeptReads() {
  for (const forget of forgetters) forget();
}

function build(direct: Direct, now: () => number = Date.now) {
  const reading = new Map<string, Promise<unknown>>();
  const kept = new Map<string, { at: number; answer: Promise<unknown> }>();
  // Counts the changes: a read that was under way when one was made may answer from before it.
  let changes = 0;
  const forget = () => {
    kept.clear();
    reading.clear();
    changes++;
  };
  forgetters.add(forget);
  const send = (cmd: CommandName, args?: object): Promise<unknown> => {
    if (!isRead(cmd)) {
      forget();
      return direct(cmd, args);
    }
    if (!SHARED_READS.has(cmd)) return direct(cmd, args);
    const key = `${cmd} ${JSON.stringify(args ?? null)}`;
    const held = kept.get(key);
    if (held && now() - held.at < KEPT_READ_MS) return held.answer;
    let p = reading.get(key);
    if (!p) {
      const started = direct(cmd, args);
      const at = changes;
      const mine: Promise<unknown> = started.finally(() => {
        if (reading.get(key) === mine) reading.delete(key);
      });
      p = mine;
      reading.set(key, mine);
      if (KEPT_READS.has(cmd))
        started.then(
          () => {
            if (at === changes) kept.set(key, { at: now(), answer: started });
          },
          () => undefined,
        );
    }
    return p;
  };
  const invoke: Invoke = (cmd, args?: object) => send(cmd, args) as Promise<AnswerOf<typeof cmd>>;
  const plain: Record<string, (...params: unknown[]) => Promise<unknown>> = {};
  for (const [command, ...keys] of PLAIN_COMMANDS) {
    plain[methodName(command)] = (...params: unknown[]) => invoke(command, plainArgs(keys, params) as never);
  }
  const nodeRows = (importId?: string): Promise<NodeRows> =>
    invoke("get_node_rows", importId ? { importId } : undefined).then(toNodeRows);
  // A read with the node rows and the settings beside it.
  const three = async <A>(first: Promise<A>): Promise<[A, NodeRows, HostSettings]> => {
    const [a, rows, settings] = await Promise.all([first, nodeRows(), invoke("get_settings")]);
    return [a, { nodes: rows.nodes, count: rows.count }, settings];
  };

  return Object.assign(plain as PlainApi, {
    async getCapabilities() {
      const r = await invoke("get_capabilities");
      return {
        platform: r.platform,
        isAdmin: r.is_admin,
        tunSupported: r.tun_supported,
        systemProxySupported: r.system_proxy_supported,
        dnsSupported: r.dns_supported,
        note: r.note,
        protocolVersion: r.protocol_version,
        coreVersion: r.core_version,
        capabilities: r.capabilities,
      };
    },
    async getState() {
      const [state, nodes, settings] = await three(invoke("get_state"));
      // The nodes are lean rows; a screen that needs a whole node asks for it by id (getNode).
      return toStateSnapshot(state, nodes, settings);
    },
    /** What the title bar and the first-run prompt need: the state and settings, and only the node count. */
    async getShellState() {
      const [state, summary, settings] = await Promise.all([invoke("get_state"), invoke("get_subscription_summary"), invoke("get_settings")]);
      const snap = toStateSnapshot(state, { nodes: [] }, settings);
      return { ...snap, nodeCount: typeof summary?.count === "number" ? summary.count : 0 };
    },
    /** The pools with the lean node rows beside them (the rows other screens share). */
    async getOutboundPresets() {
      const [list, rows] = await Promise.all([invoke("get_outbound_preset_list"), nodeRows()]);
      return { ...list, nodes: rows.nodes };
    },
    getNodeRows(importId?: string) {
      return nodeRows(importId);
    },
    async getStatus() {
      return toStatus(await invoke("get_status"));
    },
    async connect(options?: ConnectInput) {
      const r = await invoke("connect", { input: connectInput(options) });
      return { connected: r.connected, node: r.node, reloaded: r.reloaded, tunActive: r.tunActive };
    },
    async disconnect() {
      const r = await invoke("disconnect");
      return { connected: r.connected };
    },
    async selectNode(o: { nodeId: string }) {
      await invoke("select_node", { nodeId: o?.nodeId });
    },
    async startKernel() {
      const r = await invoke("start_sing_box", { config: {} });
      return kernelStatus(!!r.running);
    },
    async stopKernel() {
      const r = await invoke("stop_sing_box");
      return kernelStatus(!!r.running, false);
    },
    async restartKernel() {
      const r = await invoke("restart_sing_box", {});
      return kernelStatus(!!r.running);
    },
    runNodeTest(nodeIds: string[]) {
      return invoke("test_nodes", { nodeIds });
    },
    /** A node record that is not stored (the manual editor's draft): tested, nothing kept. */
    testNodeRecord(node: ProxyNode) {
      return invoke("test_node_record", { node });
    },
    async importSubscription(o: { url?: string; text?: string } = {}) {
      let r: UrlImported | TextParsed;
      if (o.url) r = await invoke("fetch_subscription_url", { url: o.url });
      else if (o.text) r = await invoke("parse_subscription_text", { text: o.text });
      else return { ok: false };
      return { ok: r.ok, count: r.count };
    },
    async importNodes(nodes: ProxyNode[]) {
      const r = await invoke("import_nodes", { nodes });
      return { ok: r.ok, count: r.count };
    },
    async parseSubscriptionText(text: string, source?: string, importStrategy?: boolean) {
      const r = await invoke("parse_subscription_text", { text, source, importStrategy: importStrategy === true });
      return {
        ok: r.ok,
        format: r.format,
        count: r.count,
        warnings: r.warnings ?? [],
        hasStrategy: r.hasStrategy ?? false,
        strategyResult: r.strategyResult,
      };
    },
    async fetchSubscription(url: string, source?: string, importStrategy?: boolean) {
      const r = await invoke("fetch_subscription_url", { url, source, importStrategy: importStrategy === true });
      return {
        ok: r.ok,
        format: r.format,
        count: r.count,
        warnings: r.warnings ?? [],
        planInfo: r.planInfo ?? null,
        hasStrategy: r.hasStrategy ?? false,
        strategyResult: r.strategyResult,
        error: r.error,
      };
    },
    /** The answer's "result" holds the count of nodes fetched, not the nodes: the list is read as shown. */
    fetchSubscriptionAdvanced(input: FetchSubscriptionInput) {
      return invoke("fetch_subscription", { input, summary: true });
    },
    async updateRules(rules: UserRule[]) {
      await invoke("update_rules", { rules });
      return { ok: true };
    },
    async upsertRule(rule: UserRule) {
      const r = await invoke("upsert_rule", { rule });
      return { ok: r.ok, id: r.id };
    },
    async deleteRule(id: string) {
      const r = await invoke("delete_rule", { id });
      return { ok: r.ok };
    },
    async getStrategies() {
      const [reply, nodes, settings] = await three(invoke("get_strategies_view"));
      return toStrategiesView(reply, nodes, settings);
    },
    /** What the exit list shows first: the state and settings, and each strategy counted without its members. */
    async getExitSummary() {
      const [state, summary, settings] = await Promise.all([invoke("get_state"), invoke("get_strategy_summaries"), invoke("get_settings")]);
      return { state: toStateSnapshot(state, { nodes: [] }, settings), summary };
    },
    async updateStrategy(strategy: StoredStrategy) {
      // The command takes any value and reads it as a strategy record itself.
      const r = await invoke("update_strategy", { strategy: strategy as unknown as CommandArgs["update_strategy"]["strategy"] });
      return { ok: r.ok, id: r.id };
    },
    async setDefaultStrategy(mode: string, memberId?: string) {
      const r = await invoke("set_default_strategy", { mode, memberId });
      return { ok: r.ok };
    },
    async setCurrentStrategy(id: string, memberId?: string) {
      const r = await invoke("set_current_strategy", { id, memberId });
      return { ok: r.ok };
    },
    async reorderStrategies(ids: string[]) {
      const r = await invoke("reorder_strategies", { ids });
      return { ok: r.ok };
    },
    async selectStrategyMember(id: string, memberId: string) {
      const r = await invoke("select_strategy_member", { id, memberId });
      if (!r.ok) throw new Error(`select_strategy_member 返回 ok=false (策略 ${id} 未找到)`);
      return { ok: r.ok };
    },
    async selectProxy(group: string, member: string) {
      try {
        await invoke("select_proxy", { group, member });
        return { ok: true };
      } catch (e) {
        console.error("[host] select_proxy 调用失败:", e);
        throw e;
      }
    },
    async restartAsAdmin() {
      try {
        // The host installs or starts the kernel service for TUN instead of restarting itself.
        const r = await invoke("restart_as_admin");
        return { ok: true, message: r.message };
      } catch (e) {
        return { ok: false, message: e instanceof Error ? e.message : String(e) };
      }
    },
    async runNetTest(all?: boolean) {
      const r = await invoke("run_net_test", { all });
      return { ok: r.ok, results: r.results, error: r.error };
    },
    async getNetTestCache() {
      const r = await invoke("get_net_test_cache");
      return { ok: r.ok, tests: r.tests ?? {} };
    },
    async checkConfig() {
      const r = await invoke("check_config");
      return { ok: r.ok, items: r.items };
    },
    async clearInsights() {
      const r = await invoke("clear_insights");
      return { ok: r.ok };
    },
    async dnsLeakTest() {
      const r = await invoke("dns_leak_test");
      const items: Record<string, { ok: boolean; detail: string }> = {};
      for (const it of r.items) items[it.name] = { ok: it.ok, detail: it.detail };
      return { ok: r.ok, passed: r.passed, items };
    },
    resetRecommendedProfile() {
      return invoke("reset_recommended");
    },
    clearAllSubscriptions() {
      return invoke("clear_all_nodes");
    },
    deleteImportRecord(id: string, deleteTemplate?: boolean) {
      return invoke("delete_import_record", { id, deleteTemplate: deleteTemplate === true });
    },
    deleteSubscriptionNode(id: string) {
      return invoke("delete_node", { id });
    },
    deleteSubscriptionSource(id: string, deleteTemplate?: boolean, deleteNodes?: boolean) {
      return invoke("delete_subscription_source", {
        id,
        deleteTemplate: deleteTemplate !== false,
        deleteNodes: deleteNodes === true,
      });
    },
    getNetSense() {
      return invoke("get_netsense");
    },
    async testStrategyNodes(nodeIds: string[]) {
      const r = await invoke("test_nodes", { nodeIds });
      const results = (Array.isArray(r) ? r : []).map((e) => ({ id: e.nodeId, latency: e.latency ?? null }));
      return { ok: true, results };
    },
    startUnlockDetect(nodeIds?: string[]) {
      return invoke("start_unlock_detect", { input: { nodeIds: nodeIds ?? null } });
    },
    async reloadConnection() {
      const r = await invoke("reload_config");
      return { ok: r.ok, reloaded: r.reloaded };
    },
    async secretsAvailable() {
      // The host answers the bare flag.
      return (await invoke("secrets_available")) === true;
    },
    async getSecret(key: string) {
      // The host answers the bare text, or null for an account it has no entry for.
      const r: unknown = await invoke("get_secret", { key });
      return typeof r === "string" ? r : null;
    },
    async setSecret(key: string, value: string) {
      await invoke("set_secret", { key, value });
    },
    async deleteSecret(key: string) {
      await invoke("delete_secret", { key });
    },
    async getPublicIpInfo() {
      try {
        return await invoke("get_public_ip_info");
      } catch {
        return null;
      }
    },
    upsertServicePolicy(p: CommandArgs["upsert_service_policy"]) {
      return invoke("upsert_service_policy", {
        service: p.service,
        strategyId: p.strategyId,
        mode: p.mode,
        country: p.country,
        enabled: p.enabled,
      });
    },
  });
}

export type HostApi = ReturnType<typeof build>;

export function createHostApi(invoke: Direct = invokeHost, now?: () => number): HostApi {
  return build(invoke, now);
}

let shared: HostApi | undefined;

/** The page's one host API object, built on first use. */
export function hostApi(): HostApi {
  return (shared ??= build(invokeHost));
}
