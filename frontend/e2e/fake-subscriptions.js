// The fake host's subscriptions side: nodes grouped into import records, sources, templates, snapshots,
// and the node tools. Seeded through window.__fakeSeed (sources, templates, snapshots, migration, fetched).
(function () {
  const fake = window.__fake;
  // The subscriptions tests load this after fake-host.js; loaded before it (with every other screen's
  // stand-in) it has nothing to add to yet.
  if (!fake || !fake.handlers) return;
  const seed = window.__fakeSeed || {};
  const h = fake.handlers;
  const nodes = fake.nodes;
  const settings = fake.settings;
  const sources = seed.sources || [];
  const templates = seed.templates || [];
  const snapshots = seed.snapshots || [];
  let migration = seed.migration === undefined ? null : seed.migration;
  let counter = 0;
  const newId = (p) => p + ++counter;
  const remove = (pred) => {
    let n = 0;
    for (let i = nodes.length - 1; i >= 0; i--)
      if (pred(nodes[i])) {
        nodes.splice(i, 1);
        n++;
      }
    return n;
  };
  const parse = (text, source) =>
    text
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => /^[a-z0-9]+:\/\//.test(l))
      .map((l) => {
        const u = new URL(l.replace(/^[a-z0-9]+:/, "http:"));
        const type = l.split(":")[0] === "ss" ? "shadowsocks" : l.split(":")[0];
        return { id: newId("n"), name: decodeURIComponent(u.hash.slice(1)) || u.hostname, type, server: u.hostname, port: Number(u.port) || 443,
          password: decodeURIComponent(u.username) || undefined, sni: u.searchParams.get("sni") || undefined, source };
      });
  fake.parse = parse;

  h.get_subscriptions = () => {
    const order = [];
    const groups = {};
    for (const n of nodes) {
      const id = n.importId || "legacy";
      if (!groups[id]) order.push((groups[id] = { id, nodeIds: [], first: n.source }));
      groups[id].nodeIds.push(n.id);
    }
    const records = order.map((g) => {
      const s = sources.find((x) => x.id === g.id);
      return { id: g.id, name: s ? s.name : g.first || g.id, count: g.nodeIds.length, nodeIds: g.nodeIds, planInfo: (s && s.planInfo) || null };
    });
    for (const s of sources) if (!groups[s.id]) records.push({ id: s.id, name: s.name, count: 0, nodeIds: [], planInfo: s.planInfo || null });
    return { subscriptions: nodes, records };
  };
  h.get_subscription_sources = () => ({ ok: true, sources });
  h.list_templates = () => ({ templates });
  h.get_migration_report = () => ({ ok: true, migration });
  h.import_nodes = (a) => {
    nodes.push(...a.nodes);
    return { ok: true, count: a.nodes.length };
  };
  h.delete_node = (a) => ({ ok: remove((n) => n.id === a.id) > 0 });
  h.clear_all_nodes = () => {
    const removed = remove(() => true);
    sources.splice(0);
    return { ok: true, removed };
  };
  h.delete_import_record = (a) => {
    const removed = remove((n) => (n.importId || "legacy") === a.id);
    const i = sources.findIndex((s) => s.id === a.id);
    if (i >= 0) sources.splice(i, 1);
    const gone = a.deleteTemplate ? templates.filter((t) => t.sourceSubscriptionId === a.id).map((t) => t.name) : [];
    return { ok: true, removed, deletedTemplates: gone };
  };
  h.preview_subscription = (a) => {
    const list = parse(a.text, a.source);
    const r = { ok: true, format: "URI 列表", count: list.length, warnings: list.length ? [] : ["无法识别的内容"], hasStrategy: false };
    if (a.withNodes) r.nodes = list;
    return r;
  };
  h.parse_subscription_text = (a) => {
    const list = parse(a.text, a.source || "导入配置");
    nodes.push(...list);
    migration = { at: "2026-12-19T05:00:00Z", source: a.source || "导入配置", format: "URI 列表", imported: list.length, warnings: [], kept: nodes.length };
    return { ok: true, format: "URI 列表", count: list.length, warnings: [], hasStrategy: /proxy-groups/.test(a.text) };
  };
  h.fetch_subscription = ({ input: a, summary }) => {
    const f = seed.fetched || { links: "" };
    if (f.error) return { ok: false, result: { nodes: [] }, source: null, hasStrategy: false, strategyResult: null, error: f.error, warnings: [] };
    let s = sources.find((x) => x.url === a.url);
    if (!s) sources.push((s = { id: newId("sub_"), url: a.url, name: a.name || a.source || a.url, lastStatus: "ok", nodeCount: 0 }));
    s.autoUpdate = a.autoUpdate || "off";
    s.updateChannel = a.updateChannel || "direct";
    s.lastUpdate = "2026-12-19T05:00:00Z";
    const list = parse(f.links, a.name || a.source).map((n) => ({ ...n, importId: s.id }));
    // The snapshot before the change, of the list as it was, as the program takes it.
    snapshots.unshift({ id: newId("snap_"), v: (snapshots[0]?.v ?? 0) + 1, at: "2026-12-19T05:00:00Z", nodeCount: nodes.length,
      by: "订阅更新", diff: `+${list.length} 出口` });
    remove((n) => n.importId === s.id);
    // One node per address, as the program merges them.
    const key = (n) => `${n.type}|${n.server}|${n.port}|${n.password || ""}`;
    const seen = new Set(nodes.map(key));
    const fresh = list.filter((n) => !seen.has(key(n)) && seen.add(key(n)));
    nodes.push(...fresh);
    s.nodeCount = fresh.length;
    const strategyResult = a.importStrategy ? { templateId: "tpl_1", templateName: "机场模板", error: null } : null;
    if (a.importStrategy) templates.push({ id: "tpl_1", name: "机场模板", sourceSubscriptionId: s.id });
    if (a.dontAskAgain) settings.strategyImportPrompt = false;
    return { ok: true, result: summary ? { count: list.length } : { nodes: list }, source: s, hasStrategy: !!f.hasStrategy, strategyResult, error: null, warnings: f.warnings || [],
      added: fresh.length, merged: list.length - fresh.length };
  };
  h.update_subscription_source = (a) => {
    const s = sources.find((x) => x.id === a.input.id);
    if (!s) throw "订阅源不存在";
    s.lastStatus = "ok";
    return { ok: true, source: s, hasStrategy: false };
  };
  h.delete_subscription_source = (a) => {
    const i = sources.findIndex((s) => s.id === a.id);
    if (i >= 0) sources.splice(i, 1);
    const deletedNodes = a.deleteNodes ? remove((n) => n.importId === a.id) : 0;
    const deletedTemplates = a.deleteTemplate ? templates.filter((t) => t.sourceSubscriptionId === a.id).map((t) => t.name) : [];
    return { ok: i >= 0, deletedTemplates, deletedNodes };
  };
  h.dedupe_nodes = async (a) => {
    await fake.wait("dedupe_nodes");
    const seen = new Map();
    const rows = [];
    const drop = [];
    for (const n of nodes) {
      const k = n.type + "|" + n.server + "|" + n.port + "|" + (n.password || "");
      if (seen.has(k)) {
        seen.get(k).dupes.push(n.name);
        drop.push(n.id);
      } else {
        const row = { keep: n.name, keepId: n.id, dupes: [], reason: "相同服务器指纹" };
        seen.set(k, row);
        rows.push(row);
      }
    }
    const report = { method: a.input.method, priority: a.input.priority, imported: nodes.length, duplicated: drop.length, merged: 0,
      grouped: nodes.length, kept: nodes.length - drop.length, rows: rows.filter((r) => r.dupes.length), groups: seed.groups || [],
      ranAt: "2026-12-19T05:06:07Z", applied: !!a.input.apply };
    if (a.input.apply) remove((n) => drop.includes(n.id));
    return { ok: true, report };
  };
  const plainTest = h.test_nodes;
  h.test_nodes = async (a) => {
    await fake.wait("test_nodes");
    return plainTest(a);
  };
  // The draft's own test: stores nothing.
  h.test_node_record = (a) => [seed.recordTest || { nodeId: a.node.id, name: a.node.name, latency: 42, jitter: 3, loss: 0, quality: 90 }];
  h.get_snapshots = () => ({ snapshots });
  h.compare_snapshots = (a) => (seed.diffs || {})[a.from + ">" + a.to] || { added: [], removed: [] };
  h.rollback_snapshot = (a) => {
    const s = snapshots.find((x) => x.id === a.id);
    if (!s) throw "快照不存在: " + a.id;
    snapshots.unshift({ id: "snap_back", v: snapshots[0].v + 1, at: "2026-12-19T05:10:00Z", nodeCount: s.nodeCount, by: "回滚到 v" + s.v + " 之前", diff: "" });
    return { restored: s.nodeCount, diff: { added: ["a", "b"], removed: ["c"] } };
  };
  h.share_node = (a) => {
    const n = nodes.find((x) => x.id === a.input.node_id);
    if (!n) throw "节点不存在";
    return { ok: true, uri: n.type + "://" + (a.input.masked ? "***" : n.password || "pw") + "@" + n.server + ":" + n.port + "#" + encodeURIComponent(n.name) };
  };
  h.generate_qr_code = (a) => ({ data_url: "data:image/svg+xml;base64," + btoa('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>'), text: a.text });
  const EXPORTS = { base64: ["text/plain", "txt"], clash: ["text/yaml", "yaml"], singbox: ["application/json", "json"], uri: ["text/plain", "txt"] };
  h.export_nodes = (a) => {
    const [mime, ext] = EXPORTS[a.input.format] || ["application/json", "json"];
    return { text: a.input.format + ":" + nodes.map((n) => n.name).join(","), mime, ext, nodeCount: nodes.length };
  };
  h.export_profile = (a) =>
    templates.length
      ? { ok: true, text: JSON.stringify({ templates, nodes: a.input.includeNodes ? nodes : [] }), templateCount: templates.length, nodeCount: a.input.includeNodes ? nodes.length : 0 }
      : { ok: false };
  h.import_profile = (a) => {
    const p = JSON.parse(a.input.text);
    return { ok: true, templates: (p.templates || []).length, nodes: (p.nodes || []).length };
  };
  h.set_secret = () => null;
  h.webdav_push_profile = () => ({ ok: true, status: 201 });
  h.webdav_pull_profile = () => ({ ok: true, templates: 1, nodes: 2 });
})();
