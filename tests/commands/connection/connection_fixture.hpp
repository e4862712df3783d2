#pragma once
// A headless program whose kernel, system proxy, DNS, process table and waits are fakes: connect
// runs every step at once and the test sees each call.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_process_runner.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/fake_system.hpp"
#include "platform/net_probe.hpp"
#include "platform/socket_table.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::test {

// A configuration the fakes accept; `port` is its mixed port.
inline util::Json kernel_config(int port = 7890) {
  return util::Json{{"log", {{"level", "info"}}},
                    {"inbounds", util::Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                                     {"listen_port", port}}})},
                    {"outbounds", util::Json::array({{{"type", "direct"}, {"tag", "direct"}},
                                                     {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"direct"}}}})},
                    {"route", {{"rules", util::Json::array({{{"id", "r1"}, {"source", "user"}, {"domain", {"a.test"}},
                                                             {"outbound", "direct"}}})}}}};
}

class ConnectionTest : public ::testing::Test {
 protected:
  using Json = util::Json;

  ConnectionTest() {
    std::ofstream(dir / "zephlin-core") << "not run by the fakes";
    start();
  }

  void start() {
    h.reset();
    auto p = std::make_shared<connection::ConnectionPlatform>();
    p->runner = runner;
    p->processes = table;
    p->proxy = proxy;
    p->dns = dns;
    p->sleeper = &sleeper;
    p->is_elevated = [this] { return elevated; };
    p->kernel_path = dir / "zephlin-core";
    p->allow_loopback_targets = true;
    if (daemon) p->daemon = daemon;
    if (!echo_url.empty()) p->ip_echo_url = echo_url;
    AppServices s = test_services(dir / "data", &log);
    s.secrets = secrets;
    s.connection = p;
    if (net) s.net = net;
    if (sockets) s.sockets = sockets;
    if (!check_host.empty()) s.public_services.check_host = check_host;
    s.http = http;  // downloads generation starts (GeoSite-CN) never leave the test
    h = std::make_unique<app::Headless>(std::move(s), [this](std::string_view e, const util::OJson& payload) {
      std::lock_guard<std::mutex> g(events_m);
      events.push_back(std::string(e) + " " + util::dump_compact(payload));
    });
  }

  AppState& st() { return h->state(); }
  kernel_manager::KernelManager& kernel() { return *st().kernel; }

  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return Json::parse(util::dump_compact(h->call(cmd, args)));
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : Json();
  }
  std::string err(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
    return r.contains("err") ? r["err"].get<std::string>() : std::string();
  }
  Json connect_with(Json input) { return call("connect", Json{{"input", std::move(input)}}); }
  Json connect_config(Json config = kernel_config()) { return connect_with(Json{{"config", std::move(config)}}); }

  std::vector<std::string> taken_events() {
    std::lock_guard<std::mutex> g(events_m);
    auto out = events;
    events.clear();
    return out;
  }
  std::vector<std::string> log_lines(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& e : kernel().log_snapshot())
      if (e.level == level) out.push_back(e.message);
    return out;
  }
  void set_setting(const std::string& key, Json value) {
    ASSERT_TRUE(st().settings_store->update(Json{{key, std::move(value)}}).ok());
  }

  TempDir dir;
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<FakeProcessTable> table = std::make_shared<FakeProcessTable>();
  std::shared_ptr<FakeSystemProxy> proxy = std::make_shared<FakeSystemProxy>();
  std::shared_ptr<FakeDnsSwitch> dns = std::make_shared<FakeDnsSwitch>();
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  FakeSleeper sleeper;
  bool elevated = false;
  // The daemon's client and service unit; the real client (with its unit's commands on `runner`) when null.
  std::shared_ptr<kernel_manager::Daemon> daemon;
  std::string echo_url;  // where verify_connection asks for the public address
  // The diagnostics' name resolution, port checks, sockets and direct-reach host; the real ones when unset.
  std::shared_ptr<platform::NetProbe> net;
  std::shared_ptr<platform::SocketTable> sockets;
  std::string check_host;
  RecordingLogger log;
  std::mutex events_m;
  std::vector<std::string> events;
  std::unique_ptr<app::Headless> h;
};

}  // namespace zephlin::test
