// The fake program's rules, strategies, exit pools, rule sets and LAN sharing, kept in memory the way
// the program keeps its stores: a replace stores what was sent, so tests see what an editor dropped.
(function () {
  (window.__fakeExtensions = window.__fakeExtensions || []).push(({ fake, seed, settings, nodes, connected }) => {
    const now = () => new Date().toISOString();
    let n = 0;
    const newId = (p) => `${p}${++n}`;
    const store = {
      userRules: (seed.userRules || []).map((r) => ({ ...r })),
      strategies: (seed.strategies || []).map((s) => ({ ...s })),
      presets: (seed.presets || []).map((p) => ({ ...p })),
      ruleSets: (seed.ruleSets || []).map((r) => ({ ...r })),
      contents: {},
      hits: seed.ruleHits || {},
    };
    fake.store = store;
    const byId = (list, id) => list.find((x) => x.id === id);

    // One compiled rule per user rule, after a sniff rule, in the order the program compiles them.
    const compiled = () => {
      if (seed.rules) return seed.rules;
      const out = [{ index: 0, source: "嗅探", type: "其它", pattern: "—", action: "sniff", hits: 0 }];
      for (const r of store.userRules) {
        const bound = store.strategies.find((s) => (s.classifiers || []).some((c) => c.ref === r.id));
        out.push({
          index: out.length,
          source: bound ? "流策略" : "用户自定义",
          type: r.type,
          pattern: r.value,
          outbound: r.action === "direct" ? "direct" : r.action === "block" ? "block" : bound ? bound.name : "strategy",
          action: "route",
          hits: store.hits[r.id] ?? 0,
          id: r.id,
        });
      }
      return out;
    };
    const view = () => {
      const rules = compiled();
      return {
        final: seed.final === undefined ? "direct" : seed.final,
        rules,
        connected: connected(),
        node: null,
        availableNodes: nodes.map((x) => ({ id: x.id, name: x.name, type: x.type, tested: false, reachable: false })),
        presets: store.presets,
        templateGroups: [],
        userRules: store.userRules,
        hits: seed.hitsView || { total: 0, today: 0, byAction: { direct: 0, block: 0, proxy: 0 }, byRule: [], byOutbound: {} },
        traffic: { byActionBytes: { direct: 0, block: 0, proxy: 0 } },
        daily: seed.daily || [],
        redundant: [],
        zeroHitUserRules: store.userRules
          .filter((r) => !(store.hits[r.id] > 0))
          .map((r) => ({ id: r.id, type: r.type, value: r.value, action: r.action || "proxy" })),
        unverifiableBlockRules: [],
      };
    };
    const replace = (list, rec, prefix) => {
      const id = rec.id || newId(prefix);
      const old = byId(list, id);
      const stored = { ...rec, id, createdAt: old?.createdAt ?? now(), updatedAt: now() };
      if (old) list[list.indexOf(old)] = stored;
      else list.push(stored);
      return stored;
    };
    const withNodes = (s) => {
      if (Array.isArray(s.nodes)) return s;
      const ns = (s.members || []).filter((m) => m.type === "exit").map((m) => nodes.find((x) => x.id === m.ref)).filter(Boolean);
      return { ...s, nodes: ns, nodeCount: ns.length };
    };
    const matches = (r, t) =>
      r.type === "域名后缀" ? t === r.pattern || t.endsWith("." + r.pattern) : r.type === "域名" ? t === r.pattern : r.type === "域名关键词" && t.includes(r.pattern);

    return {
      get_rules: () => view(),
      upsert_rule: (a) => ({ ok: true, id: replace(store.userRules, a.rule, "rule-").id, reloaded: connected() }),
      delete_rule: (a) => {
        store.userRules = store.userRules.filter((r) => r.id !== a.id);
        return { ok: true, reloaded: false };
      },
      reorder_rules: (a) => {
        const first = a.ids.map((id) => byId(store.userRules, id)).filter(Boolean);
        store.userRules = [...first, ...store.userRules.filter((r) => !a.ids.includes(r.id))];
        return { ok: true, reloaded: false };
      },
      clean_zero_rules: () => {
        const before = store.userRules.length;
        store.userRules = store.userRules.filter((r) => store.hits[r.id] > 0 || r.action === "block" || r.sourceTemplateId);
        return { ok: true, removed: before - store.userRules.length };
      },
      simulate_match: (a) => {
        const rules = compiled();
        const i = rules.findIndex((r) => r.id && matches(r, a.target));
        if (i < 0) return null;
        return { index: i, rule: rules[i], action: rules[i].action || "proxy", reason: `域名后缀匹配 ${rules[i].pattern}` };
      },
      get_strategies: () => ({ strategies: store.strategies.map(withNodes) }),
      // The exit list's summary, as the program makes it: counts, the node each row names, no members.
      get_strategy_summaries: () => {
        const row = (x) => x && { id: x.id, name: x.name, type: x.type, server: x.server, port: x.port, region: x.region ?? null, reality: x.reality ? true : null };
        const g = settings.strategyGroup === "all" ? nodes.map((x) => x.id) : Array.isArray(settings.strategyGroup) ? settings.strategyGroup : [];
        const strategies = fake.handlers.get_strategies().strategies.map(({ members, nodeIds: _ids, nodes: resolved, ...s }) => {
          const ns = resolved || [];
          const shown = s.selectedMemberId ? ns.find((x) => x.id === s.selectedMemberId) : ns[0];
          const groupMatch = g.length > 0 && ns.length === g.length && ns.every((x) => g.includes(x.id));
          return { ...s, memberCount: (members || []).length, nodeCount: ns.length, groupKind: s.groupKind ?? null, shownNode: row(shown) ?? null, groupMatch };
        });
        const p = byId(store.presets, settings.defaultPresetId);
        const pick = p && (p.selectedNodeId || settings.selectedNodeId);
        const inPool = p ? nodes.filter((x) => p.nodeIds.includes(x.id)) : [];
        return {
          strategies,
          nodeCount: nodes.length,
          node: row(nodes.find((x) => x.id === settings.selectedNodeId) || nodes[0]) ?? null,
          defaultPool: p
            ? { id: p.id, name: p.name, mode: p.mode, selectedNodeId: p.selectedNodeId ?? null, nodeCount: inPool.length, node: row(inPool.find((x) => x.id === pick)) ?? null }
            : null,
        };
      },
      update_strategy: (a) => ({ ok: true, id: replace(store.strategies, a.strategy, "strategy-").id, reloaded: connected() }),
      delete_strategy: (a) => {
        store.strategies = store.strategies.filter((s) => s.id !== a.id);
        return { ok: true };
      },
      set_current_strategy: (a) => {
        const s = byId(store.strategies, a.id);
        if (!s) throw "策略不存在";
        settings.strategyGroup = (s.members || []).filter((m) => m.type === "exit").map((m) => m.ref);
        settings.strategyMode = s.kind;
        settings.currentStrategyId = s.id;
        if (a.memberId) settings.selectedNodeId = a.memberId;
        return { ok: true };
      },
      set_default_strategy: (a) => {
        settings.strategyGroup = nodes.map((x) => x.id);
        settings.strategyMode = a.mode;
        settings.defaultPresetId = null;
        settings.currentStrategyId = null;
        if (a.memberId) settings.selectedNodeId = a.memberId;
        return { ok: true };
      },
      select_strategy_member: (a) => {
        const s = byId(store.strategies, a.id);
        if (s) s.selectedMemberId = a.memberId;
        // The kernel's group follows, as the program's does.
        const tag = s && (s.tag || s.target || s.name);
        const n = nodes.find((x) => x.id === a.memberId);
        if (seed.proxyGroups && n && tag in seed.proxyGroups) seed.proxyGroups[tag] = n.name;
        return { ok: true, reloaded: false };
      },
      get_outbound_presets: () => ({
        presets: store.presets,
        nodes: nodes.map((x) => ({ id: x.id, name: x.name, type: x.type, region: x.region || "", server: x.server, port: x.port })),
        defaultPresetId: typeof settings.defaultPresetId === "string" ? settings.defaultPresetId : null,
      }),
      upsert_outbound_preset: (a) => {
        const i = a.input;
        const p = { id: i.id || newId("preset_"), name: i.name, mode: i.mode, nodeIds: i.nodeIds, autoGenerated: i.autoGenerated ?? false, updatedAt: now() };
        if (i.selectedNodeId) p.selectedNodeId = i.selectedNodeId;
        if (i.region) p.region = i.region;
        const old = byId(store.presets, p.id);
        if (old) store.presets[store.presets.indexOf(old)] = p;
        else store.presets.push(p);
        return { ok: true };
      },
      delete_outbound_preset: (a) => {
        const before = store.presets.length;
        store.presets = store.presets.filter((p) => p.id !== a.id);
        if (settings.defaultPresetId === a.id) settings.defaultPresetId = null;
        return before !== store.presets.length;
      },
      auto_region_presets: () => {
        const regions = {};
        for (const x of nodes) if (x.region) (regions[x.region] = regions[x.region] || []).push(x.id);
        store.presets = store.presets.filter((p) => !p.autoGenerated);
        for (const [r, ids] of Object.entries(regions))
          if (ids.length >= 2) store.presets.push({ id: newId("preset_"), name: r, mode: "urltest", nodeIds: ids, region: r, autoGenerated: true });
        return { ok: true, count: store.presets.length };
      },
      apply_default_preset: (a) => {
        const p = byId(store.presets, a.id);
        settings.defaultPresetId = a.id;
        settings.strategyGroup = p ? p.nodeIds : [];
        settings.strategyMode = p ? p.mode : a.id === "__direct__" ? "direct" : "block";
        if (p?.selectedNodeId) settings.selectedNodeId = p.selectedNodeId;
        return { ok: true, warning: null, kernel: { reloaded: connected() } };
      },
      get_rule_sets: () => ({ ruleSets: store.ruleSets }),
      add_rule_set: (a) => {
        const e = { id: newId("rs_"), ...a.input, entries: 0, cached: false, lastStatus: "pending", builtin: false, shadowed: false };
        store.ruleSets.push(e);
        return { ok: true, ruleSet: e };
      },
      update_rule_set: (a) => {
        const e = byId(store.ruleSets, a.id);
        if (!e) throw "规则集不存在";
        const input = a.input || {};
        if (input.autoUpdate !== undefined) e.autoUpdate = input.autoUpdate;
        if (input.channel !== undefined) e.channel = input.channel;
        if (input.content !== undefined) {
          store.contents[e.id] = input.content;
          e.entries = input.content.split("\n").filter((l) => l.trim()).length;
        }
        if (Object.keys(input).length === 0) {
          if (String(e.url).includes("unreachable")) {
            e.lastStatus = "error: 连接被拒绝";
            return { ok: false };
          }
          e.lastStatus = "ok";
          e.entries = 42;
          e.cached = true;
          e.cacheSize = 2048;
          e.updatedAt = now();
        }
        return { ok: true };
      },
      update_all_rule_sets: () => ({ ok: true, success: 0, failed: 0 }),
      delete_rule_set: (a) => {
        store.ruleSets = store.ruleSets.filter((r) => r.id !== a.id);
        return { ok: true };
      },
      get_rule_set_content: (a) => ({ content: store.contents[a.id] ?? "" }),
      restore_builtin_rule_set: () => ({ ok: true }),
      reload_config: () => {
        if (!connected()) throw "当前未连接，无法热重载";
        return { ok: true, reloaded: true };
      },
    };
  });
})();
