// A stand-in for the program, loaded into the page only by the browser tests: it answers the window's
// message handler from memory. Tests seed it through window.__fakeSeed and steer it through window.__fake.
(function () {
  const seed = window.__fakeSeed || {};
  const nodes = seed.nodes || [];
  const settings = Object.assign(
    { tun: false, systemProxy: true, mixedPort: 7890, clashPort: 9090, selectedNodeId: null, sniffEnabled: true,
      dnsHijack: false, dnsFakeIp: true, firstRunSeen: true, closeAction: "ask" },
    seed.settings || {},
  );
  const fake = {
    calls: [],
    conn: seed.connectionState || "disconnected",
    held: {},
    failures: Object.assign({}, seed.failures || {}),
    replies: Object.assign({}, seed.replies || {}),
    traffic: seed.traffic || null,
    connectResult: seed.connectResult || null,
  };
  window.__fake = fake;

  const emit = (name, payload) => setTimeout(() => window.__zephlinHost && window.__zephlinHost.emit(name, payload), 0);
  const setConn = (s) => {
    fake.conn = s;
    emit("zephlin://connection", { state: s });
  };
  const wait = (cmd) =>
    fake.held[cmd] ? new Promise((r) => (fake.held[cmd] = r)) : Promise.resolve();
  fake.hold = (cmd) => (fake.held[cmd] = true);
  fake.release = (cmd) => {
    const r = fake.held[cmd];
    delete fake.held[cmd];
    if (typeof r === "function") r();
  };
  fake.emit = emit;
  fake.wait = wait;
  fake.count = (cmd) => fake.calls.filter((c) => c.cmd === cmd).length;

  const connected = () => fake.conn === "connected";
  const handlers = {
    get_state: () => ({
      connected: connected(), kernel_running: connected(), connection_state: fake.conn,
      node: settings.selectedNodeId ? { name: settings.selectedNodeId } : null, selected_node_id: settings.selectedNodeId,
      last_error: null, active_groups: [], tun_active: connected() && settings.tun && seed.tunActive !== false,
    }),
    get_nodes: () => ({ nodes }),
    get_node: (a) => nodes.find((n) => n.id === a.id) || null,
    get_node_rows: (a) => {
      const fields = ["id", "name", "type", "server", "port", "region", "reality"];
      const list = a && a.importId ? nodes.filter((n) => (n.importId || "legacy") === a.importId) : nodes;
      const rows = list.map((n) => fields.map((f) => (f === "reality" ? (n.reality ? true : null) : n[f] === undefined ? null : n[f])));
      return { fields, count: rows.length, rows };
    },
    get_subscription_summary: () => {
      const view = handlers.get_subscriptions();
      const records = view.records.map(({ nodeIds: _ids, ...r }) => r);
      const regions = new Set(nodes.map((n) => n.region).filter((r) => typeof r === "string" && r !== "")).size;
      return { count: nodes.length, regions, kinds: new Set(nodes.map((n) => n.type)).size, records };
    },
    get_rules_overview: () => {
      const { availableNodes: _nodes, ...view } = handlers.get_rules();
      return view;
    },
    get_settings: () => settings,
    get_subscriptions: () => ({ subscriptions: nodes, records: [] }),
    get_status: () => ({ ok: fake.conn !== "failed", service: "zephlin-desktop", kernel: "sing-box", kernel_running: connected(),
      connected: connected(), status: fake.conn, message: connected() ? seed.statusMessage || null : null, last_error: null }),
    connect: async () => {
      setConn("connecting");
      await wait("connect");
      if (fake.failures.connect) {
        setConn("failed");
        throw fake.failures.connect;
      }
      setConn("connected");
      return fake.connectResult || { connected: true, node: null, reloaded: false, tunActive: settings.tun };
    },
    disconnect: async () => {
      setConn("disconnecting");
      await wait("disconnect");
      setConn("disconnected");
      return { connected: false };
    },
    get_traffic: () => fake.traffic || { ok: true, running: connected(), uploadTotal: 0, downloadTotal: 0, uploadSpeed: 0,
      downloadSpeed: 0, hasData: false, error: null, chart: { history: [], current: { up: 0, down: 0, progress: 0 } } },
    get_connections: () => ({ ok: true, running: connected(), connections: seed.connections || [], downloadTotal: 0, uploadTotal: 0 }),
    get_proxy_groups: () => ({ ok: true, running: connected(), groups: seed.proxyGroups || {} }),
    get_strategies: () => ({ strategies: seed.strategies || [] }),
    get_strategies_view: () => handlers.get_strategies(),
    get_outbound_preset_list: () => {
      const whole = "get_outbound_presets" in fake.replies ? fake.replies.get_outbound_presets
        : handlers.get_outbound_presets ? handlers.get_outbound_presets() : { presets: [], defaultPresetId: null };
      const { nodes: _nodes, ...list } = whole;
      return list;
    },
    get_net_test_cache: () => ({ ok: true, tests: seed.tests || {} }),
    get_rules: () => ({ final: "direct", rules: seed.rules || [], connected: connected() }),
    get_local_ip_addresses: () => ["127.0.0.1", "192.168.1.20"],
    get_capabilities: () => ({ platform: "linux", is_admin: false, tun_supported: false, system_proxy_supported: true,
      dns_supported: false, note: "", protocol_version: 2, core_version: "1.12.0", capabilities: [] }),
    get_process_memory: () => ({ workingSetMb: 182.46, details: { main: 40.2, webview: 120.1, kernel: 22.16, others: 0 } }),
    get_devices: () => seed.devices || { ok: true, sync: { paired: false }, devices: [] },
    check_update: () => seed.update || { ok: true, hasUpdate: false },
    select_node: (a) => {
      settings.selectedNodeId = a.nodeId;
      return { ok: true };
    },
    select_strategy_member: () => ({ ok: true }),
    select_proxy: (a) => {
      if (seed.proxyGroups && a.group in seed.proxyGroups) seed.proxyGroups[a.group] = a.member;
      return { ok: true };
    },
    test_nodes: (a) => a.nodeIds.map((id) => ({ nodeId: id, latency: null })),
    update_settings: (a) => {
      Object.assign(settings, a.patch);
      return { ok: true, settings };
    },
    install_profile: () => ({ ok: true }),
    resolve_node_ip: (a) => a.server,
    window_minimize: () => null,
    window_toggle_maximize: () => null,
    window_start_drag: () => null,
    window_close: () => {
      if (settings.closeAction === "ask") emit("zephlin://close-request", null);
      return null;
    },
    window_close_decision: () => null,
    open_url: () => null,
  };

  // Screens' own fakes add to these (see fake-*.js beside this file).
  fake.handlers = handlers;
  fake.nodes = nodes;
  fake.settings = settings;
  // Screens' own stand-ins (e2e/fake-*.js) add or replace handlers.
  for (const extend of window.__fakeExtensions || []) Object.assign(handlers, extend({ fake, seed, settings, nodes, connected, emit }));

  async function answer(msg) {
    fake.calls.push({ cmd: msg.cmd, args: msg.args });
    if (fake.failures[msg.cmd] && msg.cmd !== "connect") return { err: fake.failures[msg.cmd] };
    if (msg.cmd in fake.replies) return { ok: fake.replies[msg.cmd] };
    // One answer for every host command (missing-value tests); the shell's own commands keep theirs.
    if ("answerAll" in seed && !msg.cmd.startsWith("plugin:")) return { ok: seed.answerAll };
    const h = handlers[msg.cmd];
    if (!h) return { err: "Command " + msg.cmd + " not found" };
    try {
      const v = await h(msg.args || {});
      return { ok: v === undefined ? null : v };
    } catch (e) {
      return { err: typeof e === "string" ? e : String(e && e.message) };
    }
  }

  window.webkit = {
    messageHandlers: {
      zephlin: {
        postMessage(text) {
          const msg = JSON.parse(text);
          answer(msg).then((a) => setTimeout(() => window.__zephlinHost.resolve(msg.id, JSON.stringify(a)), 0));
        },
      },
    },
  };
})();
