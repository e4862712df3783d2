import { describe, expect, it, vi } from "vitest";
import { KEPT_READ_MS, createHostApi, forgetKeptReads } from "./api";
import { PLAIN_COMMANDS, methodName } from "./api-table";

type Call = [string, object | undefined];

function recording(reply: (cmd: string, args?: object) => unknown = () => ({})) {
  const calls: Call[] = [];
  const invoke = vi.fn(async (cmd: string, args?: object) => {
    calls.push([cmd, args]);
    const r = reply(cmd, args);
    if (r instanceof Error) throw r.message;
    return r;
  });
  const api = createHostApi(invoke);
  // The methods by name, as the table and the lists below hold them.
  const named = api as unknown as Record<string, (...params: unknown[]) => Promise<unknown>>;
  return { api, named, calls };
}

describe("host API object", () => {
  it("holds no window command of the shell", () => {
    const { named } = recording();
    for (const m of ["windowClose", "windowMinimize", "windowStartDrag", "windowToggleMaximize", "windowCloseDecision", "openUrl"])
      expect(named[m]).toBeUndefined();
  });

  it("sends a plain method's parameters under its command's keys, in order", async () => {
    for (const [command, ...keys] of PLAIN_COMMANDS) {
      const { named, calls } = recording(() => ({ ok: true, from: command }));
      const params = keys.map((k, i) => `${k}-${i}`);
      await expect(named[methodName(command)](...params)).resolves.toEqual({ ok: true, from: command });
      const args = keys.length ? Object.fromEntries(keys.map((k, i) => [k, params[i]])) : undefined;
      expect(calls, command).toEqual([[command, args]]);
    }
  });

  // method, parameters, the one command and arguments sent
  const departing: [string, unknown[], string, object | undefined][] = [
    ["selectNode", [{ nodeId: "n1" }], "select_node", { nodeId: "n1" }],
    ["startKernel", [], "start_sing_box", { config: {} }],
    ["stopKernel", [], "stop_sing_box", undefined],
    ["restartKernel", [], "restart_sing_box", {}],
    ["runNodeTest", [["a", "b"]], "test_nodes", { nodeIds: ["a", "b"] }],
    ["testNodeRecord", [{ id: "d", server: "s", port: 1 }], "test_node_record", { node: { id: "d", server: "s", port: 1 } }],
    ["importSubscription", [{ url: "https://x" }], "fetch_subscription_url", { url: "https://x" }],
    ["importSubscription", [{ text: "vmess://" }], "parse_subscription_text", { text: "vmess://" }],
    ["parseSubscriptionText", ["t", "s", "yes"], "parse_subscription_text", { text: "t", source: "s", importStrategy: false }],
    ["fetchSubscription", ["u", "s", true], "fetch_subscription_url", { url: "u", source: "s", importStrategy: true }],
    ["fetchSubscriptionAdvanced", [{ url: "u" }], "fetch_subscription", { input: { url: "u" }, summary: true }],
    ["deleteImportRecord", ["i"], "delete_import_record", { id: "i", deleteTemplate: false }],
    ["deleteImportRecord", ["i", true], "delete_import_record", { id: "i", deleteTemplate: true }],
    ["deleteSubscriptionSource", ["s"], "delete_subscription_source", { id: "s", deleteTemplate: true, deleteNodes: false }],
    ["deleteSubscriptionSource", ["s", false, true], "delete_subscription_source", { id: "s", deleteTemplate: false, deleteNodes: true }],
    ["deleteSubscriptionNode", ["n"], "delete_node", { id: "n" }],
    ["clearAllSubscriptions", [], "clear_all_nodes", undefined],
    ["resetRecommendedProfile", [], "reset_recommended", undefined],
    ["getNetSense", [], "get_netsense", undefined],
    ["startUnlockDetect", [], "start_unlock_detect", { input: { nodeIds: null } }],
    ["startUnlockDetect", [["a"]], "start_unlock_detect", { input: { nodeIds: ["a"] } }],
    ["reloadConnection", [], "reload_config", undefined],
    ["upsertServicePolicy", [{ service: "s", strategyId: "x", mode: "m", country: "jp", enabled: true, extra: 1 }], "upsert_service_policy",
      { service: "s", strategyId: "x", mode: "m", country: "jp", enabled: true }],
    ["setDefaultStrategy", ["urltest", "m"], "set_default_strategy", { mode: "urltest", memberId: "m" }],
    ["setCurrentStrategy", ["id", "m"], "set_current_strategy", { id: "id", memberId: "m" }],
    ["reorderStrategies", [["a"]], "reorder_strategies", { ids: ["a"] }],
    ["selectStrategyMember", ["id", "m"], "select_strategy_member", { id: "id", memberId: "m" }],
    ["selectProxy", ["g", "m"], "select_proxy", { group: "g", member: "m" }],
    ["runNetTest", [true], "run_net_test", { all: true }],
    ["updateRules", [[{ id: 1 }]], "update_rules", { rules: [{ id: 1 }] }],
    ["upsertRule", [{ id: 1 }], "upsert_rule", { rule: { id: 1 } }],
    ["deleteRule", ["r"], "delete_rule", { id: "r" }],
    ["updateStrategy", [{ id: "s" }], "update_strategy", { strategy: { id: "s" } }],
    ["importNodes", [[{ id: "n" }]], "import_nodes", { nodes: [{ id: "n" }] }],
    ["getSecret", ["k"], "get_secret", { key: "k" }],
    ["setSecret", ["k", "v"], "set_secret", { key: "k", value: "v" }],
    ["deleteSecret", ["k"], "delete_secret", { key: "k" }],
    ["secretsAvailable", [], "secrets_available", undefined],
    ["testStrategyNodes", [["a"]], "test_nodes", { nodeIds: ["a"] }],
  ];

  it.each(departing)("%s sends its own arguments", async (method, params, command, args) => {
    const { named, calls } = recording(() => ({ ok: true }));
    await named[method](...params);
    expect(calls).toEqual([[command, args]]);
  });

  it("reads the bare answers of the credential commands", async () => {
    for (const [answer, expected] of [["v", "v"], [null, null], [{ value: "v" }, null]] as const) {
      const { api } = recording(() => answer);
      await expect(api.getSecret("k")).resolves.toEqual(expected);
    }
    for (const [answer, expected] of [[true, true], [false, false], [{ available: true }, false]] as const) {
      const { api } = recording(() => answer);
      await expect(api.secretsAvailable()).resolves.toEqual(expected);
    }
  });

  it("importSubscription with neither url nor text sends nothing", async () => {
    const { api, calls } = recording();
    await expect(api.importSubscription({})).resolves.toEqual({ ok: false });
    expect(calls).toEqual([]);
  });

  it("sends the connect input the host reads", async () => {
    const cases: [object | undefined, object][] = [
      [undefined, {}],
      [{ system_proxy: false, dnsHijack: false }, {}],
      [{ config: { log: {} }, system_proxy: true }, { config: { log: {} }, system_proxy: true }],
      [{ proxyHost: "127.0.0.1", proxyPort: 8080, dnsHijack: true, dnsService: "Wi-Fi" },
        { proxyHost: "127.0.0.1", proxyPort: 8080, dnsHijack: true, dnsService: "Wi-Fi" }],
      // The host reads no node, settings or node id: they are not sent.
      [{ node: { id: "n" }, settings: { tun: true }, nodeId: "n", systemProxy: true }, {}],
    ];
    for (const [options, input] of cases) {
      const { api, calls } = recording(() => ({ connected: true, node: null, reloaded: false, tunActive: false, extra: 1 }));
      await expect(api.connect(options)).resolves.toEqual({ connected: true, node: null, reloaded: false, tunActive: false });
      expect(calls).toEqual([["connect", { input }]]);
    }
  });

  const rowsOf = (nodes: { id: unknown; name?: string }[]) => ({
    fields: ["id", "name", "type", "server", "port", "region", "reality"],
    count: nodes.length,
    rows: nodes.map((n) => [n.id, n.name ?? null, null, null, null, null, null]),
  });

  it("reads the state snapshot from three commands at once, the nodes as lean rows", async () => {
    const nodes = [{ id: "a", name: "A" }, { id: "b", name: "B" }];
    const replies = (state: object, settings: object) => (cmd: string) =>
      cmd === "get_state" ? state : cmd === "get_node_rows" ? rowsOf(nodes) : settings;
    const host = { connected: false, kernel_running: false, connection_state: "", node: { name: "host" }, tun_active: false };

    let { api } = recording(replies(host, { selectedNodeId: "b" }));
    let snap = await api.getState();
    expect(snap).toMatchObject({ connectionState: "disconnected", node: nodes[1], nodes, activeGroups: [], final: null });

    ({ api } = recording(replies(host, { selectedNodeId: "gone" })));
    snap = await api.getState();
    expect(snap.node).toEqual({ name: "host" });

    ({ api } = recording((cmd) => (cmd === "get_node_rows" ? new Error("节点读取失败") : host)));
    await expect(api.getState()).rejects.toBe("节点读取失败");
  });

  it("turns lean rows into node objects, one read for the callers that ask at once", async () => {
    const reply = {
      fields: ["id", "name", "type", "server", "port", "region", "reality"],
      count: 2,
      rows: [["a", "A", "vless", "h.example", 443, "HK", true], ["b", "B", "trojan", "t.example", 8443, null, null]],
    };
    const { api, calls } = recording((cmd) => (cmd === "get_node_rows" ? reply : { ok: true }));
    const [one, two, narrowed] = await Promise.all([api.getNodeRows(), api.getNodeRows(), api.getNodeRows("imp")]);
    expect(one).toEqual({
      count: 2,
      nodes: [
        { id: "a", name: "A", type: "vless", server: "h.example", port: 443, region: "HK", reality: true },
        { id: "b", name: "B", type: "trojan", server: "t.example", port: 8443 },
      ],
    });
    expect(two).toEqual(one);
    expect(narrowed).toEqual(one);
    expect(calls).toEqual([["get_node_rows", undefined], ["get_node_rows", { importId: "imp" }]]);
  });

  it("keeps the answers screens share until a change, a forget or their time is up", async () => {
    let clock = 0;
    const calls: string[] = [];
    let release: (() => void) | undefined;
    const api = createHostApi(
      async (cmd) => {
        calls.push(cmd);
        if (cmd === "update_settings") await new Promise<void>((r) => (release = r));
        return cmd === "get_node_rows" ? { fields: [], rows: [], count: calls.length } : { ok: true };
      },
      () => clock,
    );
    const reads = () => calls.filter((c) => c !== "update_settings").length;
    await api.getNodeRows();
    await api.getNodeRows();
    await api.getSettings();
    await api.getSettings();
    expect(reads()).toBe(2);
    // The shell's update check, sent as every screen opens, changes nothing: a read under way is still
    // shared, and the answers kept stay.
    forgetKeptReads();
    await Promise.all([api.getNodeRows(), api.checkUpdate(), api.getNodeRows(), api.getSettings()]);
    expect(calls.slice(2)).toEqual(["get_node_rows", "check_update", "get_settings"]);
    calls.splice(2);
    // Reads answered as they come are never kept.
    await api.getStatus();
    await api.getStatus();
    expect(calls.filter((c) => c === "get_status")).toHaveLength(2);
    // A change drops them, and a read under way while it is made is not kept either.
    const read = api.getNodeRows();
    const change = api.updateSettings({ theme: "dark" });
    release?.();
    await Promise.all([read, change]);
    const before = reads();
    await api.getNodeRows();
    await api.getNodeRows();
    expect(reads()).toBe(before + 1);
    forgetKeptReads();
    await api.getNodeRows();
    expect(reads()).toBe(before + 2);
    clock += KEPT_READ_MS;
    await api.getNodeRows();
    expect(reads()).toBe(before + 3);
  });

  it("fills a strategy's nodes from its exit members when it carries none", async () => {
    const nodes = [{ id: "a" }, { id: "b" }, { id: 7 }];
    const strategies = [
      { id: "s1", nodes: [], members: [{ type: "exit", ref: "a" }, { type: "exit", ref: "deleted" }, { type: "pool", ref: "b" }] },
      { id: "s2", nodes: [{ id: "b" }], nodeCount: 1, members: [] },
      { id: "s3", nodes: [], nodeCount: 2, members: [], memberNodeIds: ["b", "gone"] },
    ];
    const run = (settings: object) =>
      recording((cmd) => (cmd === "get_strategies_view" ? { strategies } : cmd === "get_node_rows" ? rowsOf(nodes) : settings)).api.getStrategies();
    const view = await run({ strategyGroup: ["a"], strategyMode: 3 });
    expect(view.strategies[0]).toMatchObject({ nodes: [{ id: "a" }], nodeCount: 1 });
    expect(view.strategies[1]).toBe(strategies[1]);
    expect(view.strategies[2]).toMatchObject({ nodes: [{ id: "b" }], nodeCount: 2 });
    expect(view.current).toEqual({ mode: "urltest", nodeIds: ["a"] });
    expect((await run({ strategyGroup: [] })).current).toBeNull();
  });

  it("maps the snake_case replies of status, capabilities and kernel control", async () => {
    let { api } = recording(() => ({ ok: true, service: "zephlin-desktop", kernel: "sing-box", kernel_running: true, connected: true,
      status: "connected", message: null, last_error: null }));
    expect(await api.getStatus()).toEqual({ ok: true, service: "zephlin-desktop", kernel: "sing-box", kernelRunning: true,
      connected: true, status: "connected" });
    ({ api } = recording(() => ({ running: true })));
    expect(await api.stopKernel()).toMatchObject({ kernelRunning: true, connected: false, status: "disconnected" });
    ({ api } = recording(() => ({ platform: "linux", is_admin: false, tun_supported: true, system_proxy_supported: true,
      dns_supported: false, note: "", protocol_version: 2, core_version: "1.2", capabilities: ["x"] })));
    expect(await api.getCapabilities()).toEqual({ platform: "linux", isAdmin: false, tunSupported: true, systemProxySupported: true,
      dnsSupported: false, note: "", protocolVersion: 2, coreVersion: "1.2", capabilities: ["x"] });
  });

  it("turns the departing replies into their own shapes", async () => {
    let { api } = recording(() => [{ nodeId: "a", latency: 12 }, { nodeId: "b" }]);
    expect(await api.testStrategyNodes(["a", "b"])).toEqual({ ok: true, results: [{ id: "a", latency: 12 }, { id: "b", latency: null }] });
    ({ api } = recording(() => ({ ok: true, passed: false, items: [{ name: "dns", ok: false, detail: "泄漏" }] })));
    expect(await api.dnsLeakTest()).toEqual({ ok: true, passed: false, items: { dns: { ok: false, detail: "泄漏" } } });
    ({ api } = recording(() => ({ ok: true })));
    expect(await api.getNetTestCache()).toEqual({ ok: true, tests: {} });
    expect(await api.parseSubscriptionText("t")).toMatchObject({ warnings: [], hasStrategy: false });
    ({ api } = recording(() => ({ ok: true, daemon: "started", message: "内核服务已启动" })));
    expect(await api.restartAsAdmin()).toEqual({ ok: true, message: "内核服务已启动" });
  });

  it("swallows, rethrows or raises failures where each method says so", async () => {
    const failing = () => recording(() => new Error("无法获取公网 IP")).api;
    await expect(failing().getPublicIpInfo()).resolves.toBeNull();
    await expect(failing().restartAsAdmin()).resolves.toEqual({ ok: false, message: "无法获取公网 IP" });
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await expect(failing().selectProxy("g", "m")).rejects.toBe("无法获取公网 IP");
    expect(log).toHaveBeenCalled();
    log.mockRestore();
    const { api } = recording(() => ({ ok: false }));
    await expect(api.selectStrategyMember("s9", "m")).rejects.toThrow("select_strategy_member 返回 ok=false (策略 s9 未找到)");
  });
});
