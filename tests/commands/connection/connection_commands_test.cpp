// The kernel, log, proxy, DNS, details and inspection commands.
#include "commands/connection/connection_fixture.hpp"

namespace zephlin::test {
namespace {

using Json = util::Json;

// Follows one kernel through start, restart and stop, then reads the log it left. The steps build
// on each other, so their order matters.
TEST_F(ConnectionTest, KernelCommandsAndLogs) {
  EXPECT_EQ(ok("get_process_status"), (Json{{"running", false}, {"pid", nullptr}, {"config_path", nullptr}, {"last_error", nullptr}}));
  // rfind from position 0 compares only the beginning, leaving the rest of the message free.
  EXPECT_EQ(err("start_sing_box").rfind("invalid args `config` for command `start_sing_box`", 0), 0u);
  // Nothing has been started yet, so there is no earlier configuration to fall back on.
  EXPECT_EQ(err("restart_sing_box"), "没有可用的上次配置，无法重启");
  Json s = ok("start_sing_box", Json{{"config", kernel_config()}});
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["pid"], runner->last_child()->pid());
  EXPECT_EQ(err("start_sing_box", Json{{"config", kernel_config()}}), "sing-box 已经在运行");
  // A null config reuses the one from the start above, and the spawn count of 2 shows that a new
  // process was made.
  Json r = ok("restart_sing_box", Json{{"config", nullptr}});
  EXPECT_EQ(r["running"], true);
  EXPECT_EQ(runner->spawn_calls().size(), 2u);
  runner->last_child()->emit_stdout("INFO[0001] inbound/mixed[mixed-in]: tcp server started");
  // A stderr line that names no level is logged as an error, as checked below.
  runner->last_child()->emit_stderr("no level here");
  Json stopped = ok("stop_sing_box");
  EXPECT_EQ(stopped["running"], false);
  // The path of the last configuration is still reported after the stop.
  EXPECT_EQ(stopped["config_path"], (dir / "data" / "runtime" / "config.json").string());
  Json logs = ok("get_logs")["entries"];
  std::vector<std::string> seen;
  for (const auto& e : logs) seen.push_back(e["level"].get<std::string>() + " " + e["message"].get<std::string>());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "info INFO[0001] inbound/mixed[mixed-in]: tcp server started"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "error no level here"), seen.end());
  EXPECT_EQ(seen.back(), "info sing-box stopped");
  EXPECT_EQ(logs[0].size(), 3u);
  EXPECT_EQ(ok("clear_logs"), Json());
  EXPECT_EQ(ok("get_logs"), (Json{{"entries", Json::array()}}));
}

TEST_F(ConnectionTest, CoreInfoAsksOnlyTheKernelBesideTheProgram) {
  // The version is taken from the first line, and the text after it is ignored.
  runner->push_output(0, "sing-box version 1.13.2\n\nEnvironment: go\n");
  Json r = ok("get_core_info");
  EXPECT_EQ(r["core"], (Json{{"core", "sing-box"}, {"version", "1.13.2"}}));
  EXPECT_EQ(r["binary"], (dir / "zephlin-core").string());
  ASSERT_EQ(runner->run_calls().size(), 1u);
  EXPECT_EQ(runner->run_calls()[0].options.timeout, std::chrono::milliseconds(5000));
  // The same text with exit code 1 gives "unknown": output from a failed run is not believed.
  runner->push_output(1, "sing-box version 1.13.2\n");
  EXPECT_EQ(ok("get_core_info")["core"]["version"], "unknown");
  // With the binary gone nothing is run, so the version is null rather than "unknown" and the run
  // count stays at 2.
  std::filesystem::remove(dir / "zephlin-core");
  r = ok("get_core_info");
  EXPECT_EQ(r["binary"], "未找到");
  EXPECT_EQ(r["core"]["version"], nullptr);
  EXPECT_EQ(runner->run_calls().size(), 2u);
}

TEST_F(ConnectionTest, SystemProxyAndDnsCommandsRestoreOnlyWhatTheyChanged) {
  EXPECT_EQ(ok("clear_system_proxy"), "Linux GNOME proxy cleared");
  EXPECT_TRUE(proxy->calls().empty()) << "nothing of ours to undo";
  // Refused before the proxy is touched: the call list below has no entry for it.
  EXPECT_EQ(err("apply_system_proxy", Json{{"host", "evil;rm"}, {"port", 1}}), "无效的代理主机: evil;rm");
  Json before = proxy->current();
  EXPECT_EQ(ok("apply_system_proxy", Json{{"host", "127.0.0.1"}, {"port", 7890}}), "Linux GNOME proxy applied");
  EXPECT_EQ(ok("apply_system_proxy", Json{{"host", "localhost"}, {"port", 7891}}), "Linux GNOME proxy applied");
  EXPECT_EQ(ok("clear_system_proxy"), "Linux GNOME proxy cleared");
  EXPECT_EQ(proxy->current(), before) << "the values found before the first change";
  EXPECT_EQ(proxy->calls(), (std::vector<std::string>{"read", "apply 127.0.0.1:7890", "apply localhost:7891", "restore"}));

  dns->set_servers("eth0", {"9.9.9.9"});
  EXPECT_EQ(err("configure_dns", Json{{"server", "127.0.0.1"}, {"service", "-x"}}), "无效的网络接口名: -x");
  EXPECT_EQ(err("configure_dns", Json{{"server", "dns.example"}, {"service", "eth0"}}), "无效的 DNS 服务器: dns.example");
  EXPECT_EQ(ok("configure_dns", Json{{"server", "127.0.0.1"}, {"service", "eth0"}}), "linux DNS applied");
  // The earlier servers are remembered per interface, so clearing eth0 leaves eth1 to be restored
  // later.
  EXPECT_EQ(ok("configure_dns", Json{{"server", "127.0.0.1"}, {"service", "eth1"}}), "linux DNS applied");
  EXPECT_EQ(ok("clear_dns", Json{{"service", "eth0"}}), "linux DNS cleared");
  EXPECT_EQ(dns->servers()["eth0"], std::vector<std::string>{"9.9.9.9"});
  // restore_dns takes no interface argument and uses this setting instead; it also switches
  // dnsHijack off.
  set_setting("dnsService", "eth1");
  set_setting("dnsHijack", true);
  EXPECT_EQ(ok("restore_dns"), (Json{{"ok", true}, {"restored", true}, {"service", "eth1"}}));
  EXPECT_EQ(dns->calls().back(), "revert eth1") << "eth1 had no servers of its own";
  EXPECT_EQ(st().settings_store->get()["dnsHijack"], false);
  // Makes the fake's commands fail, which setting and clearing each report with a text of their
  // own.
  dns->exit_code = 1;
  EXPECT_EQ(err("configure_dns", Json{{"server", "127.0.0.1"}, {"service", "eth0"}}), "设置 Linux DNS 失败");
  EXPECT_EQ(err("clear_dns", Json{{"service", "eth0"}}), "恢复 Linux DNS 失败");
  EXPECT_EQ(ok("check_tun"), (Json{{"active", false}, {"managed_by", "sing-box"},
                                   {"note", "TUN 状态需要运行中的 sing-box 配置或平台网络扩展反馈。"}, {"supported", true}}));
}

TEST_F(ConnectionTest, ProxyRecordIsWrittenBeforeTheFirstChange) {
  // The change fails after the old values were recorded, and the record must survive the failure.
  proxy->fail_apply = "GSettings 拒绝了 org.gnome.system.proxy mode";
  EXPECT_EQ(err("apply_system_proxy", Json{{"host", "127.0.0.1"}, {"port", 7890}}),
            "GSettings 拒绝了 org.gnome.system.proxy mode");
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "runtime" / "system-restore.json"))
      << "a half-applied change can still be undone";
  proxy->fail_read = "no schema";
  proxy->fail_apply.reset();
  // Without the record the next apply has to read the current values again, which now fails.
  std::filesystem::remove(dir / "data" / "runtime" / "system-restore.json");
  EXPECT_EQ(err("apply_system_proxy", Json{{"host", "127.0.0.1"}, {"port", 7890}}), "no schema");
  EXPECT_EQ(proxy->calls().back(), "read") << "never changed what could not be recorded";
}

TEST_F(ConnectionTest, DetailsAndVerificationWhileDisconnected) {
  Json d = ok("get_connection_details");
  EXPECT_TRUE(d.contains("strategy"));
  // Checked for presence and then removed, so the remaining fields can be compared exactly.
  d.erase("strategy");
  EXPECT_EQ(d, (Json{{"activeExit", nullptr}, {"connected", false}, {"kernel", {{"pid", nullptr}, {"running", false}}},
                     {"mode", "whitelist"}, {"ok", true},
                     {"proxy", {{"host", "127.0.0.1"}, {"port", 7890}, {"systemProxy", true}, {"tun", false}}}}));
  // Being disconnected is a normal answer with a reason, not an error.
  EXPECT_EQ(ok("verify_connection"), (Json{{"ok", true}, {"reason", "内核未运行或尚未连接"}, {"verified", false}}));
}

TEST_F(ConnectionTest, FactoryResetStopsTheKernelAndPutsBackTheProxy) {
  Json before = proxy->current();
  // Connecting also sets the system proxy, which gives the reset something to put back.
  ASSERT_TRUE(connect_config().contains("ok"));
  write_file(dir / "data" / "custom-config.json", "{}");
  EXPECT_EQ(ok("factory_reset"), (Json{{"message", "已恢复出厂设置，云端设备记录请在账号页删除"}, {"ok", true}}));
  EXPECT_EQ(st().connection_state(), ConnectionState::disconnected);
  EXPECT_FALSE(ok("get_process_status")["running"]);
  EXPECT_EQ(proxy->current(), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "custom-config.json"));
  EXPECT_EQ(ok("factory_reset")["ok"], true) << "nothing running, nothing set";
}

TEST_F(ConnectionTest, FactoryResetForgetsTheRuleHitsInMemoryWithTheirFile) {
  // The value lock() returns lasts only to the end of this statement, so the state is not held
  // while factory_reset runs.
  st().automation_state.lock()->rule_hits.by_rule["domain=old.test => direct"] = 42;
  // The same hit is placed in memory and on disk, because a reset that missed either one would
  // leave it behind.
  write_file(dir / "data" / "rule-hits.json", R"({"by_rule":{"domain=old.test => direct":42}})");
  EXPECT_EQ(ok("factory_reset")["ok"], true);
  EXPECT_TRUE(st().automation_state.copy().rule_hits.by_rule.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "rule-hits.json"));
}

// Connected, yet a system setting could not be changed: the answer and get_status name it and why;
// what was set, or never asked for, is not mentioned. Disconnect forgets it.
TEST_F(ConnectionTest, UnsetSystemSettingsAreReportedNotPassedOffAsDone) {
  proxy->fail_apply = "no session bus";
  // The fixture is not elevated, so the DNS hijack asked for here is skipped, while the proxy
  // fails through fail_apply. The connection itself still succeeds.
  Json c = ok("connect", Json{{"input", Json{{"config", kernel_config()}, {"dnsHijack", true}}}});
  EXPECT_EQ(c["systemProxy"], (Json{{"applied", false}, {"error", "no session bus"}})) << c.dump();
  EXPECT_EQ(c["dns"], (Json{{"applied", false}, {"error", "Fake-IP DNS 劫持需要管理员权限，已跳过系统 DNS 配置"}}));
  Json status = ok("get_status");
  EXPECT_EQ(status["connected"], true);
  // The same object goes by systemProxy in the connect answer and system_proxy in the status.
  EXPECT_EQ(status["system_proxy"], c["systemProxy"]);
  EXPECT_EQ(status["dns"], c["dns"]);
  // The message joins both reasons with a full-width semicolon, the proxy first.
  EXPECT_EQ(status["message"],
            "系统代理未设置: no session bus；系统 DNS 未设置: Fake-IP DNS 劫持需要管理员权限，已跳过系统 DNS 配置");
  ok("disconnect");
  status = ok("get_status");
  EXPECT_FALSE(status.contains("system_proxy"));
  EXPECT_TRUE(status["message"].is_null());

  proxy->fail_apply.reset();
  c = ok("connect", Json{{"input", Json{{"config", kernel_config()}}}});
  // Success shows as a missing key, not as applied: true. The dns key is missing because no hijack
  // was asked for.
  EXPECT_FALSE(c.contains("systemProxy")) << c.dump();
  EXPECT_FALSE(c.contains("dns"));
  EXPECT_TRUE(ok("get_status")["message"].is_null());
}

}  // namespace
}  // namespace zephlin::test
