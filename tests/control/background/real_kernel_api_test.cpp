// The Clash API client against the real kernel, one case per point where the kernel's API is not what
// a reading of the Clash API alone suggests: delay tests fetch an https target only, /proxies carries
// no address, a urltest group is "URLTest" and takes no switch, "GLOBAL" is no outbound, the process of
// a connection is a "processPath" with its owner, a delay time-out is 16 bits, the running byte totals
// the traffic sampler reads come with the connection list.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "control/background/exit_latency.hpp"
#include "control/background/quality_loops.hpp"
#include "core/diagnostics/health/health.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/rules/rules/rule_set_names.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "support/delay_check_target.hpp"
#include "support/free_port.hpp"
#include "support/kernel_process.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/scripted_socket_server.hpp"

namespace zephlin::test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "real-api-secret";

class RealKernelApi : public ::testing::Test {
 protected:
  RealKernelApi() {
    config = {
        {"log", {{"level", "info"}}},
        {"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
        {"outbounds",
         {{{"type", "selector"}, {"tag", "pick"}, {"outbounds", {"node-a", "auto", "direct"}}},
          {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"node-a"}}, {"url", target.url()}, {"interval", "10m"}},
          {{"type", "socks"}, {"tag", "node-a"}, {"server", "127.0.0.1"}, {"server_port", node.port()}},
          {{"type", "direct"}, {"tag", "direct"}}}},
        {"route", {{"final", "direct"}, {"find_process", true}}},
        {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api_port)}, {"secret", kSecret}}}}},
    };
    // The delay target's authority is the kernel's root.
    kernel = std::make_unique<KernelProcess>(config, std::map<std::string, std::string>{{"SSL_CERT_FILE", target.ca_file()}});
    up = kernel->wait_for("restful api listening at");
  }
  clash_api::Endpoint api() { return clash_api::Endpoint{http.get(), api_port, kSecret}; }
  json proxies() {
    auto p = clash_api::get_proxies(api(), 3s);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
    return p.ok() ? *p : json::object();
  }

  DelayCheckTarget target;
  LoopbackProxy node;
  std::uint16_t mixed = free_port();
  std::uint16_t api_port = free_port();
  std::shared_ptr<platform::HttpClient> http = platform::make_curl_http_client();
  json config;
  std::unique_ptr<KernelProcess> kernel;
  bool up = false;
};

TEST_F(RealKernelApi, DelayTestsMeasureAnHttpsTargetOnlyAndKeepTheTimeOutWithinSixteenBits) {
  ASSERT_TRUE(up) << kernel->output();
  // Through the node to the https target; a time-out above the kernel's limit is cut to it.
  for (std::uint64_t timeout : {5000ull, 60000ull}) {
    auto d = clash_api::probe_delay(api(), "node-a", timeout, target.url());
    ASSERT_TRUE(d.has_value()) << timeout << "\n" << kernel->output();
    EXPECT_GT(*d, 0u);
  }
  // The kernel itself refuses a time-out over 32767 ms.
  platform::HttpRequest over = clash_api::make_request(
      api(), "GET", clash_api::base_url(api_port) + "/proxies/node-a/delay?url=" + target.url() + "&timeout=40000", 3s);
  EXPECT_EQ(http->send(over).response.status, 400);
  // An http:// address is replaced by the kernel's public default, which the loopback node refuses:
  // the kernel answers 503.
  LoopbackHttpServer plain([](httplib::Server& s) { s.Get("/generate_204", [](const auto&, auto& res) { res.status = 204; }); });
  EXPECT_FALSE(clash_api::probe_delay(api(), "node-a", 3000, plain.url("/generate_204")).has_value());
  bool public_default = false;
  for (const auto& t : node.targets()) public_default = public_default || t.find("www.gstatic.com") != std::string::npos;
  EXPECT_TRUE(public_default) << "the node was asked for the kernel's default instead";
  // A failed test (the kernel's 503, as above) and an unknown name (404) are no delay.
  EXPECT_FALSE(clash_api::probe_delay(api(), "nobody", 3000, target.url()).has_value());
}

TEST_F(RealKernelApi, ProxiesCarryNoAddressTheUrltestWordAndAGlobalThatIsNoCandidate) {
  ASSERT_TRUE(up) << kernel->output();
  const json doc = proxies();
  const json& p = doc["proxies"];
  ASSERT_TRUE(p.contains("node-a")) << doc.dump();
  EXPECT_FALSE(p["node-a"].contains("server"));
  EXPECT_FALSE(p["node-a"].contains("port"));
  EXPECT_EQ(p["auto"]["type"], "URLTest");
  // Until its first test a urltest group picks nothing.
  EXPECT_EQ(p["auto"]["now"], "");
  EXPECT_EQ(p["GLOBAL"]["type"], "Fallback");

  // The exit is the pick's own pick; its address comes from the node store, not from here.
  const auto [exit, target_address] = background::exit_from_proxies(doc);
  EXPECT_EQ(exit, "node-a") << doc.dump();
  EXPECT_FALSE(target_address.has_value());
  // The picks to watch: the selector's; the urltest group's empty pick is none. Asked group by group
  // (as the health loop does for a configuration of few groups) they are the same.
  EXPECT_EQ(background::current_picks(doc), std::vector<std::string>{"node-a"});
  const auto tags = kernel_manager::group_tags(config);
  EXPECT_EQ(tags, (std::vector<std::string>{"pick", "auto"}));
  EXPECT_EQ(background::group_picks(api(), tags), std::vector<std::string>{"node-a"});
  EXPECT_EQ(clash_api::get_group_now(api(), "auto", 3s).value(), "") << "no pick before the first url test";
  EXPECT_FALSE(clash_api::get_group_now(api(), "node-a", 3s).ok()) << "a node is no group";
  EXPECT_EQ(background::group_picks(api(), {"pick", "not-running"}), std::nullopt)
      << "a group the kernel does not know: the whole list is read";
  // GLOBAL sorts first but is never a candidate: its delay test answers 404.
  const auto candidates = health::exit_candidates(p, "", "");
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(std::find(candidates.begin(), candidates.end(), "GLOBAL"), candidates.end()) << json(candidates).dump();
  platform::HttpRequest global = clash_api::make_request(
      api(), "GET", clash_api::base_url(api_port) + "/proxies/GLOBAL/delay?url=" + target.url() + "&timeout=2000", 3s);
  EXPECT_EQ(http->send(global).response.status, 404);
}

TEST_F(RealKernelApi, AUrltestGroupTakesNoSwitchAndASelectorDoes) {
  ASSERT_TRUE(up) << kernel->output();
  EXPECT_TRUE(clash_api::select_proxy(api(), "pick", "direct").ok());
  EXPECT_EQ(proxies()["proxies"]["pick"]["now"], "direct");
  EXPECT_FALSE(clash_api::select_proxy(api(), "auto", "node-a").ok());

  auto engine_api = strategy_engine::http_kernel_api(http, [] { return util::Result<std::string>(std::string(kSecret)); });
  ASSERT_TRUE(engine_api->ready().ok());
  strategy_engine::EngineConfig c;
  c.api_port = api_port;
  EXPECT_EQ(engine_api->switch_group("auto", "node-a", c), strategy_engine::SwitchOutcome::not_selector);
  EXPECT_EQ(engine_api->switch_group("pick", "node-a", c), strategy_engine::SwitchOutcome::switched);
  EXPECT_EQ(engine_api->switch_group("ghost", "node-a", c), strategy_engine::SwitchOutcome::unknown_group);
}

TEST_F(RealKernelApi, AConnectionNamesItsProcessByPathWithItsOwnerAndTrafficIsAStream) {
  ASSERT_TRUE(up) << kernel->output();
  // A target that holds the connection until the client closes it.
  ScriptedTcpServer held([](int fd) {
    while (!ScriptedTcpServer::read_some(fd).empty()) {
    }
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(mixed);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string target = "127.0.0.1:" + std::to_string(held.port());
  ScriptedTcpServer::write_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  EXPECT_NE(ScriptedTcpServer::read_some(fd).find(" 200 "), std::string::npos);
  ScriptedTcpServer::write_all(fd, "hello");

  // The kernel lists the connection once it has dialled the target.
  auto conns = clash_api::get_connections_json(api());
  for (int i = 0; i < 100 && conns.ok() && (!conns->connections || conns->connections->empty()); ++i) {
    std::this_thread::sleep_for(50ms);
    conns = clash_api::get_connections_json(api());
  }
  ::close(fd);
  ASSERT_TRUE(conns.ok()) << conns.error();
  ASSERT_TRUE(conns->connections && conns->connections->size() == 1u)
      << (conns->connections ? conns->connections->size() : 0) << "\n" << kernel->output();
  const auto& md = *conns->connections->front().metadata;
  EXPECT_FALSE(md.process.has_value()) << "the kernel sends no \"process\"";
  ASSERT_TRUE(md.process_path.has_value());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(*md.process_path, self + " (" + me->pw_name + ")") << "the kernel names the owner after the path";
  EXPECT_EQ(clash_api::process_path_without_owner(*md.process_path), self);
  const auto rows = rules::annotate_connections(*conns->connections, {}, {});
  EXPECT_EQ(rows[0].process, std::filesystem::path(self).filename().string());
  // The snapshot carries the running totals, the sampler's only source of rates.
  EXPECT_TRUE(conns->uploadTotal.has_value());
  EXPECT_TRUE(conns->downloadTotal.has_value());
}

TEST(ProcessPathOwner, OnlyAnOwnerAfterThePathGoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/curl (root)", "/usr/bin/curl"},
      {"/usr/bin/curl (1000)", "/usr/bin/curl"},
      {"/usr/bin/curl", "/usr/bin/curl"},
      {"/opt/app (x86)/bin/run", "/opt/app (x86)/bin/run"},
      {"/opt/a (b/c)", "/opt/a (b/c)"},
      {"", ""},
      {" (root)", " (root)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clash_api::process_path_without_owner(in), want) << in;
}

}  // namespace
}  // namespace zephlin::test
