// The measuring tools through zephlin-invoke: node quality tests in direct mode and through the
// kernel (its delay tests fetch an https loopback target it trusts), the net test and its cache, address resolution through a loopback resolver, the
// public address, the health summary and the leak-test report. Every outside service is a loopback
// server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/invoke_session.hpp"
#include "support/delay_check_target.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/public_service_stand_ins.hpp"
#include "support/scripted_socket_server.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

using Json = nlohmann::json;

std::string be16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

class ToolsE2E : public ::testing::Test {
 protected:
  ToolsE2E()
      : services(ip_info_routes),
        resolver([](const std::string& q) -> std::vector<std::string> {
          // A CNAME, then the A record, both owners compressed.
          const std::string cname = std::string("\xC0\x0C", 2) + be16(5) + be16(1) + std::string("\0\0\0\x3c", 4) +
                                    be16(4) + std::string("\x01" "x" "\xC0\x0C", 4);
          const std::string a = std::string("\xC0\x0C", 2) + be16(1) + be16(1) + std::string("\0\0\0\x3c", 4) + be16(4) +
                                std::string("\xCB\x00\x71\x07", 4);
          return {q.substr(0, 2) + be16(0x8180) + be16(1) + be16(2) + be16(0) + be16(0) + q.substr(12) + cname + a};
        }) {
    std::filesystem::create_directories(dir / "kernel");
    std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, dir / "kernel" / "zephlin-core");
    env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
           {"GSETTINGS_BACKEND", "keyfile"},
           {"ZEPHLIN_KERNEL", (dir / "kernel" / "zephlin-core").string()},
           {"SSL_CERT_FILE", delay_check.ca_file()},
           {"LANGUAGE", "zh_CN"}};
  }

  std::unique_ptr<InvokeSession> session() {
    const std::string root = services.url("");
    return std::make_unique<InvokeSession>(
        std::vector<std::string>{std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir",
                                 (dir / "data").string(), "--secret-store", "file", "--allow-loopback-downloads",
                                 "--public-service", "ip-geo=" + root, "--public-service", "public-ip=" + root,
                                 "--public-service", "ipv6-echo=" + root, "--public-service", "dns-echo=" + root,
                                 "--public-service", "delay-check=" + delay_check.url(),
                                 "--public-service", "resolver=127.0.0.1:" + std::to_string(resolver.port())},
        env);
  }

  Json nodes() {
    return Json::array({{{"id", "a"}, {"name", "Node A"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", node_a.port()}},
                        {{"id", "b"}, {"name", "Node B"}, {"type", "http"}, {"server", "localhost"}, {"port", node_b.port()}},
                        {{"id", "c"}, {"name", "Node C"}, {"type", "vmess"}, {"server", "127.0.0.1"}, {"port", dead},
                         {"uuid", "5a8f1c5e-6f63-4c55-9c2b-1f2d3e4a5b6c"}}});
  }

  TempDir dir;
  DelayCheckTarget delay_check;
  std::map<std::string, std::string> env;
  LoopbackProxy node_a;
  LoopbackProxy node_b;
  LoopbackHttpServer services;
  ScriptedUdpServer resolver;
  int dead = free_port();
  int mixed = free_port();
  int api = free_port();
};

TEST_F(ToolsE2E, DirectModeNetTestResolutionAndReports) {
  auto s = session();
  ASSERT_EQ(s->ok("import_nodes", {{"nodes", nodes()}})["ok"], true);

  // Disconnected, each node carries a request through a kernel of the test's own to the check target.
  const Json rows = s->ok("test_nodes", {{"nodeIds", {"c", "b", "a", "nope"}}});
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["nodeId"], "a");
  EXPECT_EQ(rows[0]["loss"], 0) << rows.dump();
  EXPECT_EQ(rows[0]["proved"], "request");
  EXPECT_FALSE(rows[0].contains("error")) << "the SOCKS node carries the request";
  EXPECT_EQ(rows[1]["nodeId"], "b");
  EXPECT_EQ(rows[1]["loss"], 0) << rows.dump();
  EXPECT_EQ(rows[1]["proved"], "request");
  EXPECT_EQ(rows[2]["loss"], 100);
  EXPECT_EQ(rows[2]["latency"], nullptr);
  EXPECT_EQ(rows[2]["quality"], nullptr);
  EXPECT_FALSE(rows[2].contains("proved"));
  // Both nodes' servers saw the check target's request: the test went through them.
  const std::string check = "127.0.0.1:" + std::to_string(delay_check.port());
  for (const LoopbackProxy* node : {&node_a, &node_b}) {
    bool through = false;
    for (const auto& t : node->targets()) through = through || t.find(check) != std::string::npos;
    EXPECT_TRUE(through) << "a node's server never saw the test's request";
  }

  Json cache = s->ok("get_net_test_cache");
  const std::string key_a = "socks|127.0.0.1|" + std::to_string(node_a.port());
  ASSERT_TRUE(cache["tests"].contains(key_a)) << cache.dump();
  EXPECT_EQ(cache["tests"][key_a]["entryCountryCode"], "JP");
  EXPECT_EQ(cache["tests"][key_a]["cdn"], true);
  EXPECT_EQ(cache["tests"][key_a]["error"], nullptr);

  const Json net = s->ok("run_net_test", {{"all", nullptr}});
  ASSERT_EQ(net["results"].size(), 3u);
  EXPECT_EQ(net["results"][0]["jitter"], 0);
  EXPECT_EQ(net["results"][2]["loss"], 100);
  cache = s->ok("get_net_test_cache");
  EXPECT_FALSE(cache["tests"][key_a].contains("error")) << "the net test's row replaced the quality test's";
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "net_tests.json"));
  EXPECT_TRUE(s->call("run_net_test", {{"all", "yes"}}).contains("err"));

  EXPECT_EQ(s->ok("resolve_node_ip", {{"server", "203.0.113.1"}, {"port", 443}}), "203.0.113.1");
  EXPECT_EQ(s->ok("resolve_node_ip", {{"server", "localhost"}, {"port", 443}}), "127.0.0.1");
  // A name the system cannot resolve is asked of the resolver directly.
  EXPECT_EQ(s->ok("resolve_node_ip", {{"server", "node.zephlin-test.invalid"}, {"port", 443}}), "203.0.113.7");
  EXPECT_EQ(resolver.queries().size(), 1u);
  // An unusable server is answered with the reason, not a bare null.
  const Json unresolved = s->call("resolve_node_ip", {{"server", "trailing.invalid."}, {"port", 443}});
  EXPECT_EQ(unresolved.value("err", ""), "无法解析节点地址: trailing.invalid.") << unresolved.dump();
  EXPECT_EQ(resolver.queries().size(), 1u) << "a name that cannot be encoded is not sent";
  for (const Json& port : {Json(70000), Json(-1), Json("443")})
    EXPECT_TRUE(s->call("resolve_node_ip", {{"server", "x"}, {"port", port}}).contains("err")) << port;

  EXPECT_EQ(s->ok("get_public_ip_info"), (Json{{"ip", "198.51.100.9"}, {"countryCode", "hk"}}));
  const Json health = s->ok("get_health");
  EXPECT_EQ(health, (Json{{"ok", true}, {"latency", nullptr}, {"jitter", nullptr}, {"loss", nullptr},
                          {"availability", nullptr}, {"tag", nullptr}}));
  const Json report = s->ok("get_leak_test_report");
  ASSERT_TRUE(report.is_string());
  EXPECT_EQ(report.get<std::string>().rfind("Zephlin 泄漏检测报告\n生成时间: ", 0), 0u) << report;
  EXPECT_NE(report.get<std::string>().find("接管方式: 未连接"), std::string::npos) << report;

  // The factory reset empties the store and its file.
  s->ok("factory_reset");
  EXPECT_EQ(s->ok("get_net_test_cache")["tests"], Json::object());
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "net_tests.json"));
}

TEST_F(ToolsE2E, KernelModeAndHealthWhileConnected) {
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()},
                                                  {"systemProxy", false}}}})["ok"], true);
  ASSERT_EQ(s->ok("import_nodes", {{"nodes", nodes()}})["ok"], true);
  ASSERT_EQ(s->ok("select_node", {{"nodeId", "a"}}), nullptr);
  const Json c = s->ok("connect", {{"input", Json::object()}});
  ASSERT_EQ(c["connected"], true) << c.dump();

  // Node C's server is a closed port: its delay tests fail.
  const Json rows = s->ok("test_nodes", {{"nodeIds", {"a", "c"}}});
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["nodeId"], "a");
  EXPECT_EQ(rows[0]["name"], "Node A");
  EXPECT_TRUE(rows[0]["latency"].is_number()) << rows.dump();
  EXPECT_TRUE(rows[0]["jitter"].is_number()) << rows.dump();
  EXPECT_EQ(rows[0]["loss"], 0);
  EXPECT_TRUE(rows[0]["quality"].is_number()) << rows.dump();
  EXPECT_EQ(rows[1]["nodeId"], "c");
  EXPECT_EQ(rows[1]["loss"], 100);
  EXPECT_FALSE(rows[1].contains("error")) << "kernel mode never sets an error";
  // The selected node's entry carries the exit under "ip", where the page reads it, as the loopback
  // service sees it through the kernel.
  const Json cache = s->ok("get_net_test_cache");
  const Json entry = cache["tests"]["socks|127.0.0.1|" + std::to_string(node_a.port())];
  EXPECT_EQ(entry["egress"]["ip"], "198.51.100.7") << cache.dump();

  const Json health = s->ok("get_health");
  EXPECT_EQ(health["ok"], true);
  EXPECT_TRUE(health["latency"].is_number()) << health.dump();
  EXPECT_EQ(health["loss"], 0);
  EXPECT_EQ(health["availability"], 100);
  EXPECT_EQ(health["tag"], "Node A");
  EXPECT_EQ(s->ok("disconnect")["connected"], false);
}

// A node the running configuration does not hold (the kernel answers 404 for it) is tested through a
// kernel of the test's own, not stored as lost.
TEST_F(ToolsE2E, NodesTheRunningKernelLacksAreTestedElsewhere) {
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()},
                                                  {"systemProxy", false}}}})["ok"], true);
  ASSERT_EQ(s->ok("import_nodes", {{"nodes", nodes()}})["ok"], true);
  // A configuration of the user's own that runs node A only.
  const Json config = {
      {"log", {{"level", "warn"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
      {"outbounds", {{{"type", "socks"}, {"tag", "Node A"}, {"server", "127.0.0.1"}, {"server_port", node_a.port()}},
                     {{"type", "direct"}, {"tag", "direct"}}}},
      {"route", {{"final", "Node A"}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}}}}}};
  const Json c = s->ok("connect", {{"input", {{"config", config}}}});
  ASSERT_EQ(c["connected"], true) << c.dump();

  const Json rows = s->ok("test_nodes", {{"nodeIds", {"a", "b"}}});
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["nodeId"], "a");
  EXPECT_EQ(rows[0]["loss"], 0) << rows.dump();
  EXPECT_EQ(rows[1]["nodeId"], "b");
  EXPECT_EQ(rows[1]["loss"], 0) << "node B works; the running kernel just does not hold it: " << rows.dump();
  EXPECT_EQ(rows[1]["proved"], "request");
  const std::string check = "127.0.0.1:" + std::to_string(delay_check.port());
  bool through = false;
  for (const auto& t : node_b.targets()) through = through || t.find(check) != std::string::npos;
  EXPECT_TRUE(through) << "node B's server never saw the test's request";
  const Json cache = s->ok("get_net_test_cache");
  EXPECT_EQ(cache["tests"]["http|localhost|" + std::to_string(node_b.port())]["loss"], 0) << cache.dump();
  EXPECT_EQ(s->ok("disconnect")["connected"], false);
}

// The manual editor's draft carries one request through a kernel of the test's own: a working node
// answers, a server that takes the connection and closes it carries nothing, a closed port says so.
TEST_F(ToolsE2E, DraftsAreTestedByARequestThroughThem) {
  auto s = session();
  ScriptedTcpServer accepts_and_closes([](int) {});
  const int closes = accepts_and_closes.port();
  struct Case {
    const char* what;
    Json node;
    bool answers;
    const char* error;
  };
  const Case cases[] = {
      {"working socks", {{"id", "d1"}, {"name", "草稿"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", node_a.port()}},
       true, nullptr},
      {"accepts and closes",
       {{"id", "d2"}, {"name", "草稿"}, {"type", "shadowsocks"}, {"server", "127.0.0.1"}, {"port", closes},
        {"method", "aes-128-gcm"}, {"password", "wrong"}},
       false, "测试请求未能经节点送达（地址、端口、密码或协议参数有误）"},
      {"closed port",
       {{"id", "d3"}, {"name", "草稿"}, {"type", "trojan"}, {"server", "127.0.0.1"}, {"port", dead}, {"password", "x"}},
       false, "节点服务器无法连接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json rows = s->ok("test_node_record", {{"node", c.node}});
    ASSERT_EQ(rows.size(), 1u);
    const Json& r = rows[0];
    EXPECT_EQ(r["latency"].is_number(), c.answers) << r.dump();
    if (c.answers) {
      EXPECT_EQ(r["proved"], "request") << r.dump();
    }
    if (c.error) EXPECT_EQ(r["error"], c.error) << r.dump();
    else EXPECT_FALSE(r.contains("error")) << r.dump();
  }
  EXPECT_EQ(s->ok("get_nodes")["nodes"].size(), 0u) << "nothing is stored";
  EXPECT_EQ(s->ok("get_net_test_cache")["tests"], Json::object());
}

}  // namespace
}  // namespace zephlin::test
