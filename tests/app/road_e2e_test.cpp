// The command-line road as a new user walks it through zephlin-invoke: a subscription from a loopback
// server, strategies, a rule that names a strategy, a rule set, connect, traffic through the mixed
// port to SOCKS nodes, member switches while a connection stays open, and disconnect. Each node is
// a loopback SOCKS server of its own, so its log of targets tells which node carried what.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/invoke_session.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/process_runner.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

using Json = nlohmann::json;

// One TCP connection through the mixed port's CONNECT, kept open across calls.
class Tunnel {
 public:
  Tunnel(int proxy_port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    send_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    established_ = read_head().rfind("HTTP/1.1 200", 0) == 0;
  }
  ~Tunnel() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool established() const { return established_; }

  // One keep-alive request over the tunnel; the body, or empty when the tunnel is gone.
  std::string get(const std::string& path) {
    if (!send_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n")) return "";
    std::string head = read_head();
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return "";
    std::size_t length = std::stoul(head.substr(at + 16));
    std::string body = pending_;
    pending_.clear();
    while (body.size() < length) {
      char buf[4096];
      if (!wait_readable()) return "";
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      body.append(buf, static_cast<std::size_t>(n));
    }
    pending_ = body.substr(length);
    return body.substr(0, length);
  }

 private:
  bool send_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool wait_readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
  std::string read_head() {
    std::string got = pending_;
    pending_.clear();
    while (got.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      if (!wait_readable()) return "";
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<std::size_t>(n));
    }
    auto end = got.find("\r\n\r\n") + 4;
    pending_ = got.substr(end);
    return got.substr(0, end);
  }

  int fd_ = -1;
  bool established_ = false;
  std::string pending_;
};

class RoadE2E : public ::testing::Test {
 protected:
  RoadE2E()
      : page([](httplib::Server& s) {
          s.Get("/page", [](const httplib::Request&, httplib::Response& r) { r.set_content("the page", "text/plain"); });
        }),
        subscription([this](httplib::Server& s) {
          s.Get("/sub", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content("proxies:\n"
                          "  - {name: \"Node A\", type: socks5, server: 127.0.0.1, port: " +
                              std::to_string(node_a.port()) +
                              "}\n"
                              "  - {name: \"Node B\", type: socks5, server: 127.0.0.1, port: " +
                              std::to_string(node_b.port()) + "}\n",
                          "text/yaml");
          });
        }) {
    std::filesystem::create_directories(dir / "kernel");
    std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, dir / "kernel" / "zephlin-core");
    env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
           {"GSETTINGS_BACKEND", "keyfile"},
           {"ZEPHLIN_KERNEL", (dir / "kernel" / "zephlin-core").string()},
           {"LANGUAGE", "zh_CN"}};
  }

  std::unique_ptr<InvokeSession> session(std::map<std::string, std::string> more = {}) {
    auto e = env;
    for (auto& [k, v] : more) e[k] = v;
    return std::make_unique<InvokeSession>(
        std::vector<std::string>{std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir",
                                 (dir / "data").string(), "--secret-store", "file", "--allow-loopback-downloads"},
        e);
  }

  std::string gsettings(std::vector<std::string> args) {
    platform::PosixProcessRunner runner;
    args.insert(args.begin(), "gsettings");
    platform::RunOptions o;
    o.extra_env = env;
    o.timeout = std::chrono::seconds(10);
    auto out = runner.run(args, o);
    return out.ok() ? out->stdout : "";
  }

  // Through the mixed port, as HTTP proxy or as SOCKS5 (names resolved by the kernel).
  std::string fetch(const std::string& host, bool socks = false) {
    auto client = platform::make_curl_http_client();
    platform::HttpRequest req;
    req.url = "http://" + host + ":" + std::to_string(page.port()) + "/page";
    req.proxy = std::string(socks ? "socks5h" : "http") + "://127.0.0.1:" + std::to_string(mixed);
    req.policy = platform::HostPolicy::allow_loopback_for_tests();
    req.timeout = std::chrono::seconds(10);
    auto r = client->send(req);
    return r.ok() ? r.response.body : "error: " + r.error->message;
  }

  // Whether the port accepts within ten seconds.
  static bool listening(int port) {
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return true;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);
    }
    return false;
  }

  static std::size_t seen(const LoopbackProxy& node, const std::string& needle) {
    auto t = node.targets();
    return static_cast<std::size_t>(
        std::count_if(t.begin(), t.end(), [&](const std::string& x) { return x.find(needle) != std::string::npos; }));
  }

  Json base_settings() {
    return {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()}, {"systemProxy", true}};
  }

  TempDir dir;
  std::map<std::string, std::string> env;
  LoopbackProxy node_a;
  LoopbackProxy node_b;
  LoopbackHttpServer page;
  LoopbackHttpServer subscription;
  int mixed = free_port();
  int api = free_port();
};

TEST_F(RoadE2E, SubscriptionStrategiesRulesConnectSwitchAndDisconnect) {
  gsettings({"set", "org.gnome.system.proxy", "mode", "none"});
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", base_settings()}})["ok"], true);
  Json fetched = s->ok("fetch_subscription", {{"input", {{"url", subscription.url("/sub")}, {"name", "Loopback"}}}});
  ASSERT_EQ(fetched["source"]["nodeCount"], 2) << fetched.dump();
  std::map<std::string, std::string> id_of;
  const Json nodes = s->ok("get_nodes")["nodes"];
  for (const auto& n : nodes) id_of[n["name"].get<std::string>()] = n["id"].get<std::string>();
  ASSERT_EQ(id_of.size(), 2u) << nodes.dump();
  const std::string a = id_of["Node A"], b = id_of["Node B"];

  auto strategy = [](const std::string& id, const std::string& name, std::vector<std::string> nodes) {
    Json members = Json::array();
    for (const auto& n : nodes) members.push_back({{"type", "exit"}, {"ref", n}});
    return Json{{"id", id}, {"name", name}, {"kind", "selector"}, {"members", members}};
  };
  s->ok("update_strategy", {{"strategy", strategy("s-main", "my-select", {a, b})}});
  s->ok("update_strategy", {{"strategy", strategy("s-b", "only-b", {b})}});
  s->ok("set_current_strategy", {{"id", "s-main"}});
  // The rule names its strategy: its traffic goes to that group, not to the default exit.
  s->ok("upsert_rule", {{"rule", {{"id", "r-local"}, {"type", "domain"}, {"value", "localhost"}, {"action", "proxy"},
                                  {"strategyId", "s-b"}}}});
  Json set = s->ok("add_rule_set", {{"input", {{"name", "Blocked"}, {"type", "LOCAL"}}}});
  const std::string set_id = set["ruleSet"]["id"];
  ASSERT_EQ(s->ok("update_rule_set", {{"id", set_id}, {"input", {{"content", "DOMAIN-SUFFIX,blocked.test\n"}}}})["ok"], true);
  s->ok("upsert_rule", {{"rule", {{"id", "r-set"}, {"type", "规则集"}, {"value", "Blocked"}, {"action", "block"}}}});

  Json c = s->ok("connect", {{"input", Json::object()}});
  ASSERT_EQ(c["connected"], true) << c.dump();
  EXPECT_FALSE(c.contains("systemProxy")) << "the proxy was set: " << c.dump();
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'\n");
  const int pid = s->ok("get_process_status")["pid"].get<int>();

  EXPECT_EQ(fetch("localhost"), "the page");
  EXPECT_EQ(seen(node_b, "localhost:" + std::to_string(page.port())), 1u) << "the rule's strategy carried it";
  EXPECT_EQ(seen(node_a, "localhost"), 0u);
  EXPECT_NE(fetch("www.blocked.test"), "the page");
  EXPECT_EQ(seen(node_a, "blocked.test") + seen(node_b, "blocked.test"), 0u) << "the rule set's rule blocks it";
  EXPECT_EQ(fetch("127.0.0.1", true), "the page") << "SOCKS on the mixed port, then the default exit";
  EXPECT_EQ(seen(node_a, "127.0.0.1:" + std::to_string(page.port())), 1u);

  // An open connection through the default exit (my-select's first member, Node A).
  Tunnel open(mixed, "127.0.0.1:" + std::to_string(page.port()));
  ASSERT_TRUE(open.established());
  ASSERT_EQ(open.get("/page"), "the page");
  Json details = s->ok("get_connection_details");
  EXPECT_EQ(details["activeExit"], "Node A") << details.dump();
  EXPECT_EQ(details["activeGroup"], "my-select") << "the current strategy runs as its own group: " << details.dump();

  // A member switch is made live: same kernel, the open connection still answers, new ones take B.
  Json picked = s->ok("select_strategy_member", {{"id", "s-main"}, {"memberId", b}});
  EXPECT_EQ(picked, (Json{{"ok", true}, {"reloaded", false}}));
  EXPECT_EQ(s->ok("get_process_status")["pid"], pid);
  EXPECT_EQ(open.get("/page"), "the page") << "the open connection survived the switch";
  const std::size_t before = seen(node_b, "127.0.0.1");
  EXPECT_EQ(fetch("127.0.0.1"), "the page");
  EXPECT_EQ(seen(node_b, "127.0.0.1"), before + 1) << "new connections take the new member";
  EXPECT_EQ(s->ok("reload_config"), (Json{{"ok", true}, {"reason", "config_unchanged"}, {"reloaded", false}}))
      << "the stored choice and the kernel agree";

  // The plain switch stores what it selected, so an edit's re-apply keeps it.
  EXPECT_EQ(s->ok("select_proxy", {{"group", "my-select"}, {"member", "Node A"}}), Json());
  EXPECT_EQ(s->ok("get_process_status")["pid"], pid);
  bool stored = false;
  const Json strategies = s->ok("get_strategies")["strategies"];
  for (const auto& st : strategies)
    if (st["id"] == "s-main") stored = st["selectedMemberId"] == a;
  EXPECT_TRUE(stored);
  EXPECT_EQ(s->ok("reload_config"), (Json{{"ok", true}, {"reason", "config_unchanged"}, {"reloaded", false}}));
  EXPECT_EQ(open.get("/page"), "the page");

  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'\n");
  EXPECT_EQ(s->finish(), 0);
}

// A hand pick in the current automatic strategy while connected: the kernel's next request goes
// through the picked node (its server's log says so). A url test the kernel keeps as written is
// refused in words instead of answered as if the traffic moved.
TEST_F(RoadE2E, APickInTheCurrentAutomaticStrategyMovesTheNextRequest) {
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", base_settings()}})["ok"], true);
  Json fetched = s->ok("fetch_subscription", {{"input", {{"url", subscription.url("/sub")}, {"name", "Loopback"}}}});
  ASSERT_EQ(fetched["source"]["nodeCount"], 2) << fetched.dump();
  std::map<std::string, std::string> id_of;
  const Json listed = s->ok("get_nodes")["nodes"];
  for (const auto& n : listed) id_of[n["name"].get<std::string>()] = n["id"].get<std::string>();
  ASSERT_EQ(id_of.size(), 2u) << listed.dump();
  const std::string a = id_of["Node A"], b = id_of["Node B"];
  auto strategy = [&](const std::string& id, const std::string& name, const std::string& kind) {
    const Json members = Json::array({{{"type", "exit"}, {"ref", a}}, {{"type", "exit"}, {"ref", b}}});
    return Json{{"id", id}, {"name", name}, {"kind", kind}, {"members", members}};
  };
  s->ok("update_strategy", {{"strategy", strategy("s-auto", "自动选择", "自动")}});
  s->ok("update_strategy", {{"strategy", strategy("s-clash", "K-url-test", "url-test")}});
  ASSERT_EQ(s->ok("set_current_strategy", {{"id", "s-auto"}})["ok"], true);

  Json c = s->ok("connect", {{"input", Json::object()}});
  ASSERT_EQ(c["connected"], true) << c.dump();
  const std::string target = "127.0.0.1:" + std::to_string(page.port());
  ASSERT_EQ(fetch("127.0.0.1"), "the page");
  // The url test carried it through one of the two; the pick is the other.
  const bool a_first = seen(node_a, target) == 1;
  ASSERT_EQ(seen(node_a, target) + seen(node_b, target), 1u);
  const LoopbackProxy& other = a_first ? node_b : node_a;
  const LoopbackProxy& first = a_first ? node_a : node_b;
  Json picked = s->ok("select_strategy_member", {{"id", "s-auto"}, {"memberId", a_first ? b : a}});
  EXPECT_EQ(picked["ok"], true) << picked.dump();
  EXPECT_EQ(picked["becameSelector"], true) << picked.dump();
  // The restarted kernel's port: the answer of a restart may come before it listens again, which is
  // the connect road's to fix; this test is about where the next request goes.
  ASSERT_TRUE(listening(mixed));
  EXPECT_EQ(fetch("127.0.0.1"), "the page");
  EXPECT_EQ(seen(other, target), 1u) << "the next request went through the picked node";
  EXPECT_EQ(seen(first, target), 1u);

  // The Clash spelling stays a url test: the pick is refused in words and the traffic stays.
  ASSERT_EQ(s->ok("set_current_strategy", {{"id", "s-clash"}})["ok"], true);
  const Json refused = s->call("select_strategy_member", {{"id", "s-clash"}, {"memberId", a}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  const std::string why = refused["err"];
  EXPECT_NE(why.find("按测速自动选择节点"), std::string::npos) << why;
  EXPECT_EQ(why.find("Selector"), std::string::npos) << why;

  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
}

// Traffic goes direct only when the user chose it: with no node chosen and the first node one the
// kernel cannot run, the next node carries it (its server's log shows the request); a choice of a
// node that does not exist is refused when it is set.
TEST_F(RoadE2E, NoChoiceAndAnUnrunnableFirstNodeSendsTrafficThroughTheNextNode) {
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", base_settings()}})["ok"], true);
  const Json bad = {{"id", "bad"}, {"name", "Bad"}, {"type", "vless"}, {"server", "127.0.0.1"}, {"port", node_a.port()},
                    {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"flow", "xtls-rprx-direct"}};
  const Json good = {{"id", "good"}, {"name", "Good"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", node_b.port()}};
  const Json imported = s->ok("import_nodes", {{"nodes", {bad, good}}});
  ASSERT_EQ(imported["count"], 2);
  ASSERT_EQ(imported["warnings"].size(), 1u) << imported.dump();
  EXPECT_NE(imported["warnings"][0].get<std::string>().find("「Bad」"), std::string::npos) << imported.dump();
  EXPECT_EQ(s->call("update_settings", {{"patch", {{"selectedNodeId", "ghost"}}}})["err"], "设置项 selectedNodeId 指向不存在的节点: ghost");

  ASSERT_EQ(s->ok("connect", {{"input", Json::object()}})["connected"], true);
  EXPECT_NE(s->ok("get_config_raw")["config"]["route"]["final"], "direct");
  EXPECT_EQ(fetch("127.0.0.1"), "the page");
  EXPECT_EQ(seen(node_b, "127.0.0.1:" + std::to_string(page.port())), 1u) << "the runnable node carried it";
  EXPECT_EQ(seen(node_a, "127.0.0.1"), 0u);
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));

  // Chosen, the node the kernel cannot run is refused by name; nothing says it went direct.
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"selectedNodeId", "bad"}}}})["ok"], true);
  const std::string refused = s->call("connect", {{"input", Json::object()}})["err"].get<std::string>();
  EXPECT_NE(refused.find("所选节点「Bad」"), std::string::npos) << refused;
  const std::string status = s->ok("get_status").dump();
  EXPECT_EQ(status.find("直连"), std::string::npos) << status;
  EXPECT_FALSE(s->ok("get_process_status")["running"].get<bool>());
  EXPECT_EQ(s->finish(), 0);
}

// A configuration handed to connect runs until disconnect: neither an edit nor reload_config swaps
// in the generated one (its final outbound and log level stay the user's).
TEST_F(RoadE2E, AHandedConfigurationStaysUntilDisconnect) {
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", base_settings()}})["ok"], true);
  const Json given = {
      {"log", {{"level", "warn"}}},
      {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}})},
      {"outbounds", Json::array({{{"type", "socks"}, {"tag", "mine"}, {"server", "127.0.0.1"}, {"server_port", node_a.port()}},
                                 {{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"final", "mine"}}}};
  ASSERT_EQ(s->ok("connect", {{"input", {{"config", given}}}})["connected"], true);
  const int pid = s->ok("get_process_status")["pid"].get<int>();
  s->ok("upsert_rule", {{"rule", {{"id", "r1"}, {"type", "domain"}, {"value", "edited.test"}, {"action", "block"}}}});
  EXPECT_EQ(s->ok("reload_config"), (Json{{"ok", true}, {"reason", "config_unchanged"}, {"reloaded", false}}));
  EXPECT_EQ(s->ok("get_process_status")["pid"], pid);
  Json running = s->ok("get_config_raw")["config"];
  EXPECT_EQ(running["route"]["final"], "mine");
  EXPECT_EQ(running["log"]["level"], "warn");
  EXPECT_EQ(fetch("127.0.0.1"), "the page");
  EXPECT_EQ(seen(node_a, "127.0.0.1"), 1u);
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  // After disconnect the next connect makes its own.
  ASSERT_EQ(s->ok("connect", {{"input", Json::object()}})["connected"], true);
  EXPECT_NE(s->ok("get_config_raw")["config"]["route"]["final"], "mine");
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_EQ(s->finish(), 0);
}

// No session bus: the desktop's proxy cannot be reached. Connect still runs the kernel and says
// the proxy is not set, and why; get_status says the same.
TEST_F(RoadE2E, WithoutASessionBusTheProxyIsReportedNotSet) {
  auto s = session({{"GSETTINGS_BACKEND", "dconf"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
  ASSERT_EQ(s->ok("update_settings", {{"patch", base_settings()}})["ok"], true);
  const Json given = {
      {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}})},
      {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
  Json c = s->ok("connect", {{"input", {{"config", given}}}});
  ASSERT_EQ(c["connected"], true) << c.dump();
  ASSERT_TRUE(c.contains("systemProxy")) << c.dump();
  EXPECT_EQ(c["systemProxy"]["applied"], false);
  EXPECT_NE(c["systemProxy"]["error"].get<std::string>().find("会话总线"), std::string::npos) << c.dump();
  Json status = s->ok("get_status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["system_proxy"]["applied"], false) << status.dump();
  EXPECT_NE(status["message"].get<std::string>().find("系统代理未设置"), std::string::npos) << status.dump();
  EXPECT_EQ(fetch("127.0.0.1"), "the page") << "the kernel itself runs";
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_FALSE(s->ok("get_status").contains("system_proxy"));
  EXPECT_EQ(s->finish(), 0);
}

// validate_config_raw resolves the tag references and asks the kernel's check, and passes on the
// message with the path of the fault; a configuration with a dangling tag is refused before save.
TEST_F(RoadE2E, RawValidationGoesThroughTheKernelsCheck) {
  auto s = session();
  const Json direct = {{"type", "direct"}, {"tag", "direct"}};
  struct Case {
    Json doc;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{{"outbounds", {direct}}, {"bogus", 1}}, "bogus"},
      {{{"outbounds", {{{"type", "direct"}, {"tag", "direct"}, {"bogus", 1}}}}}, "outbounds[0].bogus"},
      {{{"outbounds", {direct}}, {"log", {{"level", "info"}, {"x", 1}}}}, "log.x"},
  };
  // The kernel's check decodes every key and builds the outbounds, but resolves the outbounds and rule
  // sets that route names only when it starts: the program resolves them itself, before saving.
  struct Dangling {
    Json route;
    std::string says;
  };
  const std::vector<Dangling> dangling = {
      {{{"final", "nothing"}}, "route.final 指向不存在的出站「nothing」"},
      {{{"rules", {{{"domain", {"a.test"}}, {"outbound", "nothing"}}}}}, "route.rules[0].outbound 指向不存在的出站「nothing」"},
      {{{"rules", {{{"rule_set", {"nowhere"}}, {"outbound", "direct"}}}}}, "route.rules[0].rule_set[0] 指向不存在的规则集「nowhere」"}};
  for (const Dangling& d : dangling) {
    const Json doc = {{"outbounds", {direct}}, {"route", d.route}};
    EXPECT_EQ(s->ok("validate_config_raw", {{"config", doc}}),
              (Json{{"ok", true}, {"valid", false}, {"errors", Json::array({d.says})}}));
    EXPECT_EQ(s->call("apply_config_raw", {{"config", doc}})["err"], "配置验证失败：" + d.says);
  }
  for (const auto& c : cases) {
    Json v = s->ok("validate_config_raw", {{"config", c.doc}});
    EXPECT_EQ(v["valid"], false) << c.doc.dump();
    ASSERT_EQ(v["errors"].size(), 1u) << v.dump();
    EXPECT_NE(v["errors"][0].get<std::string>().find(c.says), std::string::npos) << v.dump();
    Json applied = s->call("apply_config_raw", {{"config", c.doc}});
    EXPECT_TRUE(applied.contains("err")) << applied.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "custom-config.json")) << "nothing refused was stored";
  Json good = s->ok("validate_config_raw", {{"config", {{"outbounds", {direct}}}}});
  EXPECT_EQ(good, (Json{{"ok", true}, {"valid", true}, {"errors", Json::array()}}));
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
}  // namespace zephlin::test
