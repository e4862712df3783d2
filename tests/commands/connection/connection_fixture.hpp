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
#include "core/aggregate/app_state/app_state.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/daemon/service.hpp"
#include "core/kernel/daemon/unit.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_process_runner.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/fake_system.hpp"
#include "platform/net_probe.hpp"
#include "platform/opener.hpp"
#include "platform/socket_table.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/fake_route_table.hpp"
#include "support/test_services.hpp"

namespace zephlin::test {

// The connection check through the mixed port to a loopback echo goes out for real, through the test's
// loopback proxy; every other request (the kernel's API, downloads generation starts such as
// GeoSite-CN) goes to the fake.
class LoopbackOrFakeHttp final : public platform::HttpClient {
 public:
  LoopbackOrFakeHttp(std::shared_ptr<FakeHttpClient> fake, bool fake_loopback)
      : fake_(std::move(fake)), fake_loopback_(fake_loopback) {}
  platform::HttpResult send(const platform::HttpRequest& r) override { return pick(r).send(r); }
  platform::HttpResult stream(const platform::HttpRequest& r, const platform::HttpChunkFn& on_chunk) override {
    return pick(r).stream(r, on_chunk);
  }

 private:
  platform::HttpClient& pick(const platform::HttpRequest& r) {
    if ((r.proxy || !fake_loopback_) && r.url.rfind("http://127.0.0.1:", 0) == 0) return *real_;
    return *fake_;
  }
  std::shared_ptr<FakeHttpClient> fake_;
  bool fake_loopback_;
  std::shared_ptr<platform::HttpClient> real_ = platform::make_curl_http_client();
};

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

// The fake kernel opens no port: a loopback port "takes connections" once `closed_probes` asks have
// been refused; everything else goes to the real probe.
class FakeKernelPorts final : public platform::NetProbe {
 public:
  explicit FakeKernelPorts(std::shared_ptr<platform::NetProbe> real) : real_(std::move(real)) {}
  util::Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) override {
    return real_->resolve(host, port);
  }
  bool tcp_reachable(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout) override {
    if (address != "127.0.0.1" && address != "::1") return real_->tcp_reachable(address, port, timeout);
    ++probes;
    return probes > closed_probes;
  }
  util::Result<std::uint16_t> free_loopback_port() override { return real_->free_loopback_port(); }
  ListenOutcome try_listen(std::uint16_t port) override { return real_->try_listen(port); }
  util::Result<std::unique_ptr<platform::ByteStream>> tcp_connect(const std::string& address, std::uint16_t port,
                                                                  std::chrono::milliseconds connect_timeout,
                                                                  std::chrono::milliseconds io_timeout) override {
    return real_->tcp_connect(address, port, connect_timeout, io_timeout);
  }
  util::Result<Datagram> udp_exchange(const std::string& address, std::uint16_t port, std::string_view datagram,
                                      std::size_t max_bytes, std::chrono::milliseconds timeout,
                                      const DatagramFilter& wanted) override {
    return real_->udp_exchange(address, port, datagram, max_bytes, timeout, wanted);
  }
  std::size_t closed_probes = 0;
  std::size_t probes = 0;

 private:
  std::shared_ptr<platform::NetProbe> real_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  using Json = util::Json;

  ConnectionTest() {
    std::ofstream(dir / "zephlin-core") << "not run by the fakes";
    start();
  }

  void start() {
    h.reset();
    AppServices s = test_services(dir / "data", &log);
    s.runner = runner;
    s.processes = table;
    s.proxy = proxy;
    s.dns = dns;
    s.sleeper = unowned<util::Sleeper>(sleeper);
    s.is_elevated = [this] { return elevated; };
    s.kernel_path = dir / "zephlin-core";
    s.allow_loopback_targets = true;
    if (!echo_url.empty()) s.ip_echo_url = echo_url;
    if (daemon) {
      s.daemon = daemon;
    } else {
      daemon::UnitServices u;
      u.runner = runner;
      u.http = std::shared_ptr<platform::HttpClient>(platform::make_curl_http_client());
      u.sleeper = &sleeper;
      s.daemon = std::make_shared<daemon::Service>(u.http, std::make_shared<daemon::Unit>(u));
    }
    s.secrets = secrets;
    if (net) {
      s.net = net;
    } else {
      kernel_ports = std::make_shared<FakeKernelPorts>(s.net);
      s.net = kernel_ports;
    }
    if (sockets) s.sockets = sockets;
    s.routes = routes;
    if (!check_host.empty()) s.public_services.check_host = check_host;
    if (opener) s.url_opener = opener;
    s.http = std::make_shared<LoopbackOrFakeHttp>(http, fake_loopback);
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
    ASSERT_TRUE(st().settings_store->update_json(Json{{key, std::move(value)}}).ok());
  }

  TempDir dir;
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<FakeProcessTable> table = std::make_shared<FakeProcessTable>();
  std::shared_ptr<FakeSystemProxy> proxy = std::make_shared<FakeSystemProxy>();
  std::shared_ptr<FakeDnsSwitch> dns = std::make_shared<FakeDnsSwitch>();
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  // Tests that script the kernel's API answer its loopback requests from the fake too.
  bool fake_loopback = false;
  FakeSleeper sleeper;
  bool elevated = false;
  // The daemon's client and service unit; the real client (with its unit's commands on `runner`) when null.
  std::shared_ptr<kernel_manager::Daemon> daemon;
  std::string echo_url;  // where verify_connection asks for the public address
  // The diagnostics' name resolution, port checks, sockets and direct-reach host; the real ones when unset.
  std::shared_ptr<platform::NetProbe> net;
  std::shared_ptr<FakeKernelPorts> kernel_ports;  // in place of the real probe when `net` is unset
  std::shared_ptr<platform::SocketTable> sockets;
  std::shared_ptr<FakeRouteTable> routes = std::make_shared<FakeRouteTable>();
  std::string check_host;
  std::shared_ptr<platform::Opener> opener;  // the browser; none when unset
  RecordingLogger log;
  std::mutex events_m;
  std::vector<std::string> events;
  std::unique_ptr<app::Headless> h;
};

}  // namespace zephlin::test
