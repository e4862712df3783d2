// The tool commands on a headless program with faked machine probes: argument checks, reply forms,
// and what each one reads or changes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/connection/connection_fixture.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "support/fake_net_probe.hpp"
#include "support/fake_socket_table.hpp"
#include "support/store_write_faults.hpp"

namespace zephlin::test {
namespace {

// Exercises the tool commands with the machine replaced by fakes: name lookup and ports, network
// interfaces, the browser and the process table. The fixture hands its fakes to the program before
// starting it and keeps shared pointers to them, so a test can change what the machine reports or
// read what was asked of it. Tests then send commands and compare whole answers, user-facing
// messages included. Those needing administrator rights set the flag and start the program again.
class RecordingOpener final : public platform::Opener {
 public:
  util::Status open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

class ToolCommands : public ConnectionTest {
 protected:
  // The fakes must be assigned before start(), which brings the program up with them. Tests may
  // still alter a fake's contents afterwards, because the fixture and the program share the same
  // objects.
  ToolCommands() {
    probe->names = {{"chatgpt.com", {"203.0.113.10"}}, {"node.test", {"198.51.100.1"}}, {"a.test", {"192.0.2.7"}}};
    // Two different ways for a port to be unusable: 7891 is taken on the wildcard address and 7892
    // only on loopback. SystemFacts expects a separate message for each.
    probe->taken_any = {7891};
    probe->taken_loopback = {7892};
    // eth0 appears twice on purpose: both its addresses must be reported, while the tun0 address
    // must be left out.
    sockets_fake->interfaces = {{"eth0", "192.168.1.20"}, {"tun0", "172.19.0.1"}, {"eth0", "100.64.1.2"}};
    net = probe;
    sockets = sockets_fake;
    opener = browser;
    start();
  }
  // The node has an address and port but no password, SNI or other credentials, which the
  // check_config test relies on. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void add_node(const std::string& id, const std::string& name, const std::string& type = "socks") {
    Json n = {{"id", id}, {"name", name}, {"type", type}, {"server", "node.test"}, {"port", 1080}};
    ASSERT_TRUE(call("import_nodes", {{"nodes", Json::array({n})}}).contains("ok"));
  }
  std::shared_ptr<FakeNetProbe> probe = std::make_shared<FakeNetProbe>();
  std::shared_ptr<FakeSocketTable> sockets_fake = std::make_shared<FakeSocketTable>();
  std::shared_ptr<RecordingOpener> browser = std::make_shared<RecordingOpener>();
};

TEST_F(ToolCommands, SystemFacts) {
  // The constructor has already started the program without this flag, so it has to be started
  // again to run elevated.
  elevated = true;
  start();
  Json caps = ok("get_capabilities");
  EXPECT_EQ(caps["is_admin"], true);
  EXPECT_EQ(caps["platform"], "linux");
  EXPECT_EQ(ok("is_port_available", {{"port", 7890}}), nullptr);
  // Port 0 names no port a user could listen on.
  EXPECT_EQ(err("is_port_available", {{"port", 0}}), "port 必须在 1-65535 之间");
  EXPECT_EQ(err("is_port_available", {{"port", 7891}}), "端口 7891 可能被占用或无权限在 0.0.0.0 绑定");
  EXPECT_EQ(err("is_port_available", {{"port", 7892}}), "端口 7892 状态异常");
  // 70000 does not fit in 16 bits, so it is refused as a malformed argument, unlike 0, which gets
  // the range message.
  EXPECT_NE(err("is_port_available", {{"port", 70000}}).find("invalid args `port`"), std::string::npos);
  EXPECT_EQ(ok("get_local_ip_addresses"), (Json{"192.168.1.20", "100.64.1.2"}));
}

TEST_F(ToolCommands, OpenUrlTrimsAndTakesOnlyHttp) {
  // The opener must receive the address without the surrounding blanks and newline.
  EXPECT_EQ(ok("open_url", {{"url", "  https://zephlin.example/help \n"}}), nullptr);
  EXPECT_EQ(browser->opened, std::vector<std::string>{"https://zephlin.example/help"});
  for (const char* bad : {"ftp://x.example", "file:///etc/passwd", "Https://x.example", "   "})
    EXPECT_EQ(err("open_url", {{"url", bad}}), "仅允许打开 http/https 链接") << bad;
  // Still one entry: none of the refused links reached the opener.
  EXPECT_EQ(browser->opened.size(), 1u);
}

TEST_F(ToolCommands, FixConfigSavesAndReportsAFailedSave) {
  // Port 0 is repaired to 7890, the number clashPort already holds, so clashPort has to move on to
  // 9090. That makes two fixes from one bad value.
  set_setting("mixedPort", 0);
  set_setting("clashPort", 7890);
  // A string is not accepted for the flag, while null below counts as leaving it out.
  EXPECT_TRUE(call("fix_config", {{"all", "yes"}}).contains("err"));
  Json r = ok("fix_config", {{"all", nullptr}});
  EXPECT_EQ(r, (Json{{"ok", true}, {"message", "已修复 2 项配置"}, {"fixed", {"mixedPort → 7890", "clashPort → 9090"}}}));
  EXPECT_EQ(ok("get_settings")["clashPort"], 9090);
  // A second run finds nothing to do, so the first repair was kept and its results pass the same
  // checks.
  EXPECT_EQ(ok("fix_config"), (Json{{"ok", true}, {"message", "无需修复，所有配置项正常"}, {"fixed", Json::array()}}));
  // The settings file cannot be written: the repair is not claimed.
  FailStoreWrites fault;
  Json failed = call("fix_config", {{"all", true}});
  ASSERT_TRUE(failed.contains("err")) << failed.dump();
  // rfind with position 0 tests for a prefix; the rest of the message depends on the system's
  // error text.
  EXPECT_EQ(failed["err"].get<std::string>().rfind("保存设置失败: ", 0), 0u);
}

TEST_F(ToolCommands, CheckConfigFindsTheKernelTheManagerStarts) {
  // A trojan node made by add_node lacks both credentials and SNI, which is what items 2 and 7
  // complain about.
  add_node("a", "Node A", "trojan");
  ASSERT_TRUE(call("select_node", {{"nodeId", "a"}}).contains("ok"));
  Json r = ok("check_config");
  // Items are read by position below, so adding or reordering checks means updating these indexes.
  ASSERT_EQ(r["items"].size(), 12u);
  EXPECT_EQ(r["items"][0]["detail"], "当前选中: Node A (trojan)");
  EXPECT_EQ(r["items"][2]["detail"], "trojan 节点缺少必要凭据");
  EXPECT_EQ(r["items"][4]["detail"], "sing-box 二进制存在: " + (dir / "zephlin-core").string());
  EXPECT_EQ(r["items"][7]["detail"], "trojan 节点缺少 SNI 或 Reality 配置");
  // Only the file is removed; the next check must look at the disk again rather than repeat its
  // earlier finding.
  std::filesystem::remove(dir / "zephlin-core");
  EXPECT_EQ(ok("check_config")["items"][4]["ok"], false);
}

TEST_F(ToolCommands, EveryReaderTakesTheSelectionAPickStored) {
  add_node("a", "Node A", "trojan");
  add_node("b", "Node B", "trojan");
  ASSERT_TRUE(call("select_node", {{"nodeId", "a"}}).contains("ok"));
  // The dashboard's and the tray's picks store the node in the settings, not through select_node.
  set_setting("selectedNodeId", "b");
  // Node A is still this run's selection here, yet the stored id wins for both readers.
  EXPECT_EQ(ok("check_config")["items"][0]["detail"], "当前选中: Node B (trojan)");
  EXPECT_EQ(ok("get_state")["selected_node_id"], "b");
  // Nothing stored: the selection of this run.
  set_setting("selectedNodeId", nullptr);
  EXPECT_EQ(ok("check_config")["items"][0]["detail"], "当前选中: Node A (trojan)");
}

TEST_F(ToolCommands, DnsLeakItemPassesOnlyWhenTheHijackRan) {
  // The setting alone is not enough: with no connection the hijack item must fail.
  set_setting("dnsHijack", true);
  Json r = ok("dns_leak_test");
  EXPECT_EQ(r["passed"], false);
  EXPECT_EQ(r["items"][0]["ok"], false);
  EXPECT_EQ(r["items"][3]["ok"], false);
  // Connected, but the system DNS could not be switched (no administrator rights).
  probe->open.insert("127.0.0.1:7890");  // the kernel's mixed port
  ASSERT_EQ(connect_config()["ok"]["connected"], true);
  r = ok("dns_leak_test");
  EXPECT_EQ(r["items"][0]["ok"], false);
  EXPECT_NE(r["items"][0]["detail"].get<std::string>().find("未生效"), std::string::npos) << r.dump();
  EXPECT_EQ(r["items"][1]["ok"], true);
  // Disconnect before the restart, so the elevated run makes its own connection and gets its own
  // attempt at switching the DNS. The fake probe still reports the mixed port as open.
  ok("disconnect");
  elevated = true;
  start();
  ASSERT_EQ(connect_config()["ok"]["connected"], true);
  r = ok("dns_leak_test");
  EXPECT_EQ(r["items"][0], (Json{{"name", "DNS 劫持"}, {"ok", true}, {"detail", "已启用 DNS 劫持，DNS 请求由 sing-box 处理"}}));
  EXPECT_EQ(r["passed"], false);  // no TUN
}

TEST_F(ToolCommands, DnsLogIsCopiedNewestFirst) {
  EXPECT_EQ(ok("get_dns_log"), (Json{{"ok", true}, {"logs", Json::array()}}));
  // Entries go in at the front, so the second one pushed is row 0 of the answer. The lock is held
  // only for each statement and is free again when the command runs.
  st().dns_log.lock()->push_front(traffic::DnsLogEntry{"2026-01-01T00:00:00+08:00", "query", "a.test", "route"});
  st().dns_log.lock()->push_front(traffic::DnsLogEntry{"2026-01-01T00:00:01+08:00", "query", "b.test", "proxy"});
  Json logs = ok("get_dns_log")["logs"];
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], (Json{{"at", "2026-01-01T00:00:01+08:00"}, {"type", "query"}, {"domain", "b.test"}, {"action", "proxy"}}));
}

TEST_F(ToolCommands, MigrationReportIsReadBackWholeOrNotAtAll) {
  EXPECT_EQ(ok("get_migration_report"), (Json{{"ok", true}, {"migration", nullptr}}));
  // The keys are deliberately out of order: the answer must bring them into its own fixed order,
  // starting with "at" and "source".
  Json report = {{"kept", 3}, {"warnings", {"w"}}, {"imported", 2}, {"format", "clash"}, {"source", "s"}, {"at", "t"}};
  set_setting("lastMigration", report);
  // Compared as text from the raw call, since comparing Json objects would ignore the order of the
  // keys.
  EXPECT_EQ(util::dump_compact(h->call("get_migration_report", Json::object())),
            R"({"ok":{"ok":true,"migration":{"at":"t","source":"s","format":"clash","imported":2,"warnings":["w"],"kept":3}}})");
  // One missing field turns the whole report into null instead of a partly filled one.
  report.erase("warnings");
  set_setting("lastMigration", report);
  EXPECT_EQ(ok("get_migration_report")["migration"], nullptr);
}

TEST_F(ToolCommands, RouteExplanationWhileDisconnected) {
  // A blank target falls back to chatgpt.com, which the fake probe resolves to 203.0.113.10.
  Json r = ok("run_trace", {{"target", "   "}});
  EXPECT_EQ(r["target"], "chatgpt.com");
  EXPECT_EQ(r["connected"], false);
  // Five fixed rows come first, followed by at least one path row; a name that does not resolve
  // gets just the five.
  ASSERT_GE(r["hops"].size(), 6u);
  EXPECT_EQ(r["hops"][0], (Json{{"k", "入站"}, {"v", "系统代理 · 127.0.0.1:7890"}, {"d", "未连接"}}));
  EXPECT_EQ(r["hops"][1]["v"], "chatgpt.com → 203.0.113.10");
  EXPECT_EQ(r["hops"][2], (Json{{"k", "流分类"}, {"v", "final → direct"}, {"d", "未连接，走 direct"}}));
  EXPECT_EQ(r["hops"][3]["v"], "策略 → 未连接");
  EXPECT_EQ(r["hops"][4], (Json{{"k", "出口"}, {"v", "未连接"}, {"d", "未连接"}}));
  EXPECT_EQ(r["hops"][5]["v"], "未返回有效跳");
  EXPECT_EQ(r["breakdown"].size(), 5u);
  EXPECT_EQ(r["breakdown"][4], (Json{{"name", "出口握手"}, {"ms", 0}}));
  bool traced = false;
  // The trace must have been run on the resolved address, the last of its seven arguments, and not
  // on the host name.
  for (const auto& c : runner->run_calls())
    traced = traced || (c.argv.size() == 7 && c.argv[0] == "traceroute" && c.argv[6] == "203.0.113.10");
  EXPECT_TRUE(traced);
  // A name that does not resolve: no path rows.
  r = ok("run_trace", {{"target", "nowhere.test"}});
  EXPECT_EQ(r["hops"].size(), 5u);
  EXPECT_EQ(r["hops"][1]["d"], "失败");
}

TEST_F(ToolCommands, RouteExplanationTakesTheRulesClassification) {
  // The suffix rule covers the target used below, so the simulation has a rule to report.
  ASSERT_TRUE(call("upsert_rule", {{"rule", {{"id", "r1"}, {"type", "domain_suffix"}, {"value", "a.test"},
                                             {"action", "direct"}, {"enabled", true}}}}).contains("ok"));
  add_node("n", "Node N");
  ASSERT_TRUE(call("select_node", {{"nodeId", "n"}}).contains("ok"));
  probe->open.insert("127.0.0.1:7890");  // the kernel's mixed port
  ASSERT_EQ(connect_config()["ok"]["connected"], true);
  Json r = ok("run_trace", {{"target", "a.test"}});
  EXPECT_EQ(r["connected"], true);
  const Json& row = r["hops"][2];
  EXPECT_EQ(row["k"], "流分类");
  // What the simulation says of the running configuration, not a hit it never evaluated.
  Json sim = ok("simulate_match", {{"target", "a.test"}});
  // The index counts from 0 and the row from 1: index 0 with action direct reads "规则 #1 → direct".
  ASSERT_FALSE(sim["index"].is_null()) << sim.dump();
  if (sim["index"].is_null()) EXPECT_EQ(row["v"], "final → 默认出口");
  else EXPECT_EQ(row["v"], "规则 #" + std::to_string(sim["index"].get<int>() + 1) + " → " + sim["action"].get<std::string>());
  EXPECT_EQ(row["d"], sim["reason"]);
}

TEST_F(ToolCommands, ProcessMemoryOfTheTree) {
  // Process 51 is a child of 50, the program itself, so both belong to the tree: 3 MiB + 5 MiB =
  // 8. The web view's share is 5, and no kernel process is present, hence 0.
  table->self_pid = 50;
  table->add({50, 1000, "/usr/bin/zephlin", "zephlin", 1});
  // The short name is cut to 15 characters, as Linux keeps process names.
  table->add({51, 1000, "/usr/lib/x/WebKitWebProcess", "WebKitWebProces", 50});
  table->memory = {{50, 3u << 20}, {51, 5u << 20}};
  Json r = ok("get_process_memory");
  EXPECT_DOUBLE_EQ(r["workingSetMb"].get<double>(), 8.0);
  EXPECT_DOUBLE_EQ(r["details"]["webview"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(r["details"]["kernel"].get<double>(), 0.0);
}

TEST_F(ToolCommands, UnlockCommandsRefuseBeforeStarting) {
  // The service list is taken from a second call, so this pins the idle job and the flags, not the
  // services themselves.
  EXPECT_EQ(ok("get_unlock_detect_status"),
            (Json{{"ok", true}, {"started", false}, {"job", {{"running", false}, {"total", 0}, {"done", 0}, {"results", Json::array()}}},
                  {"services", ok("get_unlock_detect_status")["services"]}}));
  add_node("a", "Node A");
  // With the kernel binary gone the start is refused with the path it looked for, and no job
  // begins.
  std::filesystem::remove(dir / "zephlin-core");
  Json r = ok("start_unlock_detect", {{"input", {{"nodeIds", nullptr}}}});
  EXPECT_EQ(r["error"], "未找到 sing-box：" + (dir / "zephlin-core").string());
  EXPECT_EQ(r["started"], false);
  // Input may also be an array of fields in order. One element too many, or an empty array without
  // node ids, is refused as a bad argument.
  EXPECT_TRUE(call("start_unlock_detect", {{"input", Json::array({Json::array({"a"}), 1})}}).contains("err"));
  EXPECT_TRUE(call("apply_unlock_result", {{"input", Json::array()}}).contains("err"));
  // An explicit null mode is an error, whereas a mode left out becomes urltest, as the next call
  // shows.
  EXPECT_TRUE(call("apply_unlock_result", {{"input", {{"nodeIds", {"a"}}, {"mode", nullptr}}}}).contains("err"));
  Json applied = ok("apply_unlock_result", {{"input", Json::array({Json::array({"a"})})}});
  EXPECT_EQ(applied["mode"], "urltest");
  EXPECT_EQ(applied["applied"], 1);
  // The position in the message counts from 0, so the unknown second id is nodeIds[1].
  EXPECT_EQ(ok("apply_unlock_result", {{"input", {{"nodeIds", {"a", "zzz"}}}}})["error"], "nodeIds[1] 指向不存在的节点: zzz");
  // An unknown mode word is not a bad argument: the command answers, with "ok" false and nothing
  // applied.
  Json odd = ok("apply_unlock_result", {{"input", {{"nodeIds", {"a"}}, {"mode", "round-robin"}}}});
  EXPECT_EQ(odd["ok"], false);
  EXPECT_EQ(odd["applied"], 0);
  // A group of the unlocked nodes: no chain, and of the front end's words only the self-choosing ones.
  for (const char* mode : {"chain", "手动", "故障转移", "负载均衡"})
    EXPECT_EQ(ok("apply_unlock_result", {{"input", {{"nodeIds", {"a"}}, {"mode", mode}}}})["ok"], false) << mode;
  for (const char* mode : {"selector", "url-test", "智能", "loadbalance"})
    EXPECT_EQ(ok("apply_unlock_result", {{"input", {{"nodeIds", {"a"}}, {"mode", mode}}}})["ok"], true) << mode;
}

}  // namespace
}  // namespace zephlin::test
