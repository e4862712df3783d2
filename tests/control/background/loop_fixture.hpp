#pragma once
// An application state whose kernel API is a scripted HTTP client: each /connections request is
// answered with the list the test set last, on a clock the test moves.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/aggregate/app_state/app_state.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_net_probe.hpp"
#include "support/fake_process_runner.hpp"
#include "support/fake_system.hpp"
#include "support/fake_http_client.hpp"
#include "support/fixed_clock.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::test {

// 2024-01-01T12:00:00Z, a Monday; noon keeps the local date the UTC one for any offset up to 11 h.
inline constexpr long long kMondayNoonMs = 1704110400000LL;

struct LoopFixture {
  TempDir dir;
  RecordingLogger log;
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(FixedClock::at_ms(kMondayNoonMs));
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  nlohmann::json answer = nlohmann::json::object();
  nlohmann::json proxies;  // the answer to /proxies; null: 404
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  std::shared_ptr<FakeNetProbe> net = std::make_shared<FakeNetProbe>();
  int api_calls = 0;
  bool api_down = false;
  std::unique_ptr<AppState> st;

  LoopFixture() {
    AppServices s = test_services(dir.path(), &log);
    s.clock = clock;
    s.http = http;
    s.net = net;
    s.runner = std::make_shared<FakeProcessRunner>();
    s.processes = std::make_shared<FakeProcessTable>();
    s.daemon = daemon;
    s.kernel_path = dir / "zephlin-core";
    http->set_handler([this](const platform::HttpRequest& r) {
      ++api_calls;
      platform::HttpResult out;
      out.response.url = r.url;
      if (api_down) {
        out.response.status = 502;
        return out;
      }
      if (r.url.find("/proxies") != std::string::npos) {
        out.response.status = proxies.is_null() ? 404 : 200;
        out.response.body = proxies.dump();
        return out;
      }
      out.response.status = 200;
      out.response.body = answer.dump();
      return out;
    });
    st = std::make_unique<AppState>(std::move(s));
  }
  void connected(bool on = true) {
    st->set_connection_state(on ? ConnectionState::connected : ConnectionState::disconnected);
  }
  // One connection as the kernel lists it.
  static nlohmann::json conn(const std::string& id, std::uint64_t up, std::uint64_t down, const std::string& rule = "",
                             const std::string& host = "", const std::string& payload = "") {
    nlohmann::json c = {{"id", id}, {"upload", up}, {"download", down}, {"chains", {"node-a"}}};
    if (!rule.empty()) c["rule"] = rule;
    if (!payload.empty()) c["rulePayload"] = payload;
    if (!host.empty()) c["metadata"] = {{"host", host}};
    return c;
  }
  void set_connections(nlohmann::json list, std::uint64_t up_total = 0, std::uint64_t down_total = 0) {
    answer = {{"connections", std::move(list)}, {"uploadTotal", up_total}, {"downloadTotal", down_total}};
  }
};

}  // namespace zephlin::test
