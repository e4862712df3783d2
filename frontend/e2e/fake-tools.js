// The in-page stand-in's answers for the settings, insights and tools screens, kept in memory like the
// rest of fake-host.js. Seeds: insights, connections, logs, templates, trace, checks, diagnostics,
// unlock, automation, jobs, profiles, rawConfig, backups, devices.
(function () {
  if (window.__fakeToolsLoaded) return;
  window.__fakeToolsLoaded = true;
  // Loaded after fake-host.js it adds its handlers at once; loaded before, it waits to be called.
  if (window.__fake && window.__fake.handlers) install(window.__fake, window.__fake.settings, window.__fake.handlers);
  else
    (window.__fakeExtensions = window.__fakeExtensions || []).push((ctx) => {
      const own = {};
      install(ctx.fake, ctx.settings, own);
      return own;
    });

  function install(fake, settings, h) {
    const seed = window.__fakeSeed || {};
    const clone = (v) => JSON.parse(JSON.stringify(v));

    // settings screen
    const ports = ["mixedPort", "clashPort", "lanSharePort"];
    h.update_settings = (a) => {
      for (const k of ports)
        if (k in a.patch && !(Number.isInteger(a.patch[k]) && a.patch[k] >= 1 && a.patch[k] <= 65535)) throw k + " 必须在 1-65535 之间";
      Object.assign(settings, a.patch);
      return { ok: true, settings: clone(settings) };
    };
    h.get_font_status = () => seed.font || { installed: false, files: [] };
    h.get_core_info = () => ({ core: { version: "1.12.0" }, binary: "/opt/zephlin-core", snapshots: seed.snapshots || [] });
    h.core_daemon_status = () => ({ installed: false, running: false });
    const profiles = clone(seed.profiles || { active: "recommended", profiles: [
      { id: "recommended", name: "Zephlin 推荐", builtin: true, modified: true, updatedAt: "2026-12-18T08:00:00Z", strategies: 3, ruleSets: 5, rules: 12 },
      { id: "p2", name: "游戏方案", builtin: false, modified: false, strategies: 1, ruleSets: 2, rules: 4 },
    ] });
    h.get_profiles = () => clone(profiles);
    h.switch_profile = (a) => ((profiles.active = a.id), { ok: true });
    h.reset_recommended = () => ((profiles.profiles[0].modified = false), { ok: true });
    let raw = seed.rawConfig || { config: {}, source: "generated" };
    h.get_config_raw = () => clone(raw);
    h.validate_config_raw = (a) => (Array.isArray(a.config.outbounds) ? { valid: true, errors: [] } : { valid: false, errors: ["缺少 outbounds 数组"] });
    h.apply_config_raw = (a) => ((raw = { config: a.config, source: "custom" }), "配置已保存，重新连接后生效");
    h.reset_config_raw = () => ((raw = { config: {}, source: "generated" }), "已重置为自动生成配置");
    h.factory_reset = () => ({ ok: true, message: "已恢复出厂设置" });

    // account
    let sync = clone((seed.devices && seed.devices.sync) || { paired: false });
    h.get_devices = () => ({ ok: true, sync: clone(sync), devices: [] });
    const signedIn = (email) => {
      sync = { paired: true, identity: "user-1", plan: "free", email, deviceId: "dev-1", deviceName: "本机", platform: "linux",
        pairedAt: "2026-12-19T01:00:00Z", limits: { devices: 3, configTemplates: 0, sharedVps: 0, residentialIp: 0, meshGroups: 0, cloudBackups: 5 } };
      return { ok: true, sync: clone(sync) };
    };
    h.auth_sign_in = (a) => (a.input.password === "wrong" ? { ok: false, error: "invalid_credentials", message: "邮箱或密码错误" } : signedIn(a.input.email));
    h.auth_send_otp = () => ({ ok: true });
    h.auth_verify_otp = (a) => signedIn(a.email);
    h.auth_sign_out = () => ((sync = { paired: false }), { ok: true });
    h.unpair_device = () => ((sync = { paired: false }), { ok: true });
    h.refresh_device_status = () => ({ ok: true, sync: clone(sync), unbound: false });
    h.pair_device = (a) => {
      sync = { paired: true, identity: "guest", deviceId: "dev-g", deviceName: a.input.name || "本机", anon: { usage: { devices: 1 }, limits: { devices: 2 } } };
      return { ok: true, sync: clone(sync) };
    };
    let backups = clone(seed.backups || []);
    h.cloud_backup_list = () => (seed.backupError ? { ok: false, error: seed.backupError } : { ok: true, snapshots: clone(backups) });
    h.cloud_backup_upload = (a) => {
      backups.unshift({ id: "b" + (backups.length + 1), name: a.name || "本机 · 自动", createdAt: "2026-12-19T02:00:00Z" });
      return { ok: true, message: "配置已备份到云端" };
    };
    let passphrase = seed.backupPassphrase || "";
    h.backup_passphrase_status = () => ({ set: passphrase !== "" });
    h.set_backup_passphrase = (a) => {
      if (a.passphrase && a.passphrase.length < 8) throw "备份密码至少需要 8 个字符";
      passphrase = a.passphrase;
      return { ok: true, set: passphrase !== "", message: passphrase ? "备份密码已保存" : "已清除备份密码" };
    };
    h.cloud_backup_restore = (a) =>
      seed.backupNeedsPassphrase && !a.passphrase && !passphrase
        ? { ok: false, error: "passphrase_required", message: "此备份由备份密码加密，请输入备份密码" }
        : { ok: true, message: "已从云端恢复", summary: "12 个节点" };
    h.cloud_backup_delete = (a) => ((backups = backups.filter((b) => b.id !== a.id)), { ok: true });

    // insights
    h.get_insights = () => seed.insights || { ok: true, connected: false, todayTotal: 0, todayByAction: { direct: 0, block: 0, proxy: 0 },
      todayBlocked: 0, proxyRatio: 0, topDomains: [], topExits: [], range: { total24h: 0, total7d: 0, total30d: 0 }, daily: [],
      latency: { curve24h: [], jitter24h: [], avg: null, p95: null, min: null, jitter: null, days: [] }, status: "off" };
    h.export_insights = () => "\uFEFF\"日期\",\"流量\"\n";
    h.clear_insights = () => ({ ok: true });
    h.run_leak_test = () => seed.leak || { ok: true, mode: "system_proxy", testedAt: "2026-12-19T02:00:00Z",
      egress: { ip: "203.0.113.9", timezone: "Asia/Tokyo", offset: 32400, countryCode: "JP" },
      sections: [{ title: "出口", rows: [{ name: "出口 IP", status: "pass", value: "203.0.113.9", detail: "" }, { name: "IPv6", status: "risk", value: "可直连", detail: "IPv6 绕过代理" }] }] };
    let inspect = false;
    h.set_block_inspect = (a) => ((inspect = !!a.enabled), { enabled: inspect, reloaded: true });
    h.get_blocked_events = () => ({ ok: true, todayBlocked: 1, events: [{ at: "2026-12-19T02:00:00Z", network: "tcp", target: "ads.example:443", rule: "geosite_category-ads-all" }] });
    let logs = clone(seed.logs || []);
    h.get_logs = () => ({ entries: clone(logs) });
    h.clear_logs = () => ((logs = []), null);
    if (seed.connections) h.get_connections = () => ({ ok: true, running: true, kernelRunning: true, connections: clone(seed.connections) });

    // tools
    let templates = clone(seed.templates || []);
    h.list_templates = () => ({ ok: true, templates: clone(templates) });
    const parsed = (a) => (a.input.text.includes("rules") ? { ok: true, template: { name: a.input.name || "Zephlin 路由模板", mode: "rule", ruleLayers: [] }, error: null }
      : { ok: false, template: { name: "", mode: "", ruleLayers: [] }, error: "内容不是路由模板" });
    h.preview_template = (a) => (a.input.text.includes("rules") ? { ok: true, preview: { mode: "rule", rules: ["MATCH,DIRECT"] }, error: null } : { ok: false, preview: {}, error: "内容不是路由模板" });
    h.import_template = parsed;
    h.store_template = (a) => {
      const id = "tpl_" + (templates.length + 1);
      if (a.input.apply) templates.forEach((t) => (t.isCurrent = t.active = false));
      templates.push({ id, name: a.input.name || "Zephlin 路由模板", mode: "rule", importedAt: "2026-12-19T02:00:00Z", active: !!a.input.apply,
        isCurrent: !!a.input.apply, counts: { rules: 2, ruleSets: 1, strategies: 1 }, ruleLayers: { features: { tun: false }, importedRules: [1, 2] } });
      return { ok: true, template: { id, name: a.input.name || "Zephlin 路由模板", mode: "rule" }, error: null, reloaded: false };
    };
    h.fetch_template_text = (a) => (a.url.startsWith("https://") ? { ok: true, text: "mode: rule\nrules:\n  - MATCH,DIRECT\n", error: null } : { ok: false, text: null, error: "模板链接必须是 http(s) 地址" });
    h.activate_template = (a) => {
      templates.forEach((t) => (t.isCurrent = t.active = t.id === a.input.id));
      return { ok: true, activeTemplateId: a.input.id, error: null, reloaded: false };
    };
    h.delete_template = (a) => ((templates = templates.filter((t) => t.id !== a.input.id)), { ok: true, deleted: a.input.id });
    h.run_trace = (a) => ({ ok: true, target: a.target, connected: false,
      hops: [{ k: "接管方式", v: "系统代理", d: "127.0.0.1:7890" }, { k: "匹配规则", v: "final", d: "默认" }],
      breakdown: [{ name: "DNS", ms: 12 }, { name: "TCP", ms: 0 }] });
    let mixedBad = seed.mixedBad !== false;
    h.check_config = () => ({ ok: true, items: [
      { name: "节点选择", ok: true, detail: "已选择节点", fix: "", fixable: false },
      { name: "混合端口", ok: !mixedBad, detail: mixedBad ? "端口 0 无效" : "7890", fix: "重置端口为 7890", fixable: mixedBad },
    ] });
    h.fix_config = () => {
      const was = mixedBad;
      mixedBad = false;
      return { ok: true, message: was ? "已修复 1 项" : "无需修复，所有配置项正常", fixed: was ? 1 : 0 };
    };
    h.run_diagnostics = () => ({ ok: true, running: false, items: [
      { name: "内核", ok: true, detail: "zephlin-core 可用", severity: "info" },
      { name: "系统代理", ok: true, detail: "未接管", severity: "warning" },
      { name: "互联网", ok: false, detail: "无法访问", severity: "error" },
    ], selfHeal: { todayCount: 1, records: [{ at: "2026-12-19T01:00:00Z", reason: "出口超时", path: "auto › HK 02", recoveredMs: 0 }] } });
    h.get_diagnostics_report = () => "Zephlin 网络诊断报告\n";
    let unlock = { running: false, total: 0, done: 0, results: [] };
    h.get_unlock_detect_status = () => ({ ok: true, job: clone(unlock), services: [] });
    h.start_unlock_detect = () => {
      unlock = { running: true, total: 2, done: 0, results: [] };
      setTimeout(() => {
        unlock = { running: false, total: 2, done: 2, results: clone(seed.unlock || []) };
      }, 300);
      return { ok: true, started: true, job: clone(unlock) };
    };
    h.apply_unlock_result = (a) => {
      settings.strategyGroup = a.input.nodeIds;
      settings.strategyMode = a.input.mode;
      return { ok: true, applied: a.input.nodeIds.length, mode: a.input.mode, connected: false, kernel: { reloaded: false } };
    };
    const auto = clone(seed.automation || { profiles: [] });
    let jobs = clone(seed.jobs || []);
    const summary = () => ({ ok: true, profiles: clone(auto.profiles), activeProfile: auto.profiles.find((p) => p.active) || null,
      activeTriggerCount: auto.profiles.reduce((n, p) => n + p.triggers.length, 0), jobCount: jobs.length, todayAutoActions: 0 });
    h.get_automation = summary;
    h.upsert_profile = (a) => {
      const p = auto.profiles.find((x) => x.id === a.input.id);
      if (p) Object.assign(p, a.input);
      else auto.profiles.push(Object.assign({ id: "ap" + (auto.profiles.length + 1), rules: 0, active: false, triggers: [] }, a.input));
      return { ok: true };
    };
    h.set_active_profile = (a) => (auto.profiles.forEach((p) => (p.active = p.id === a.id)), { ok: true });
    h.duplicate_profile = (a) => {
      const p = auto.profiles.find((x) => x.id === a.id);
      auto.profiles.push(Object.assign(clone(p), { id: "ap" + (auto.profiles.length + 1), name: p.name + " 副本", active: false }));
      return { ok: true };
    };
    h.delete_profile = (a) => ((auto.profiles = auto.profiles.filter((p) => p.id !== a.id)), { ok: true });
    h.add_trigger = (a) => (auto.profiles.find((p) => p.id === a.input.profileId).triggers.push({ type: a.input.type, net: a.input.net }), { ok: true });
    h.del_trigger = (a) => {
      const p = auto.profiles.find((x) => x.id === a.profileId);
      p.triggers = p.triggers.filter((t) => t.net !== a.net);
      return { ok: true };
    };
    h.get_netsense = () => seed.netsense || { net: { ssid: "Home_Fiber", type: "Wi-Fi", iface: "wlan0" }, matched: null, history: [] };
    h.get_jobs = () => ({ ok: true, jobs: clone(jobs) });
    h.upsert_job = (a) => {
      const j = jobs.find((x) => x.id === a.input.id);
      if (j) Object.assign(j, a.input);
      else jobs.push(Object.assign({ id: "job" + (jobs.length + 1) }, a.input));
      return { ok: true };
    };
    h.run_job = (a) => {
      const j = jobs.find((x) => x.id === a.id);
      j.last_run_at = "2026-12-19T02:00:00Z";
      j.last_result = "无订阅源可更新";
      return { ok: true, result: j.last_result };
    };
    h.delete_job = (a) => ((jobs = jobs.filter((j) => j.id !== a.id)), { ok: true });
  }
})();
