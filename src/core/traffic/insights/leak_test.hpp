#pragma once
// The leak and exit test: public addresses and DNS resolvers seen directly and through the local
// mixed inbound, the system proxy and the local port, and the running configuration's routing
// options, turned into sections of rows and one verdict.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/state/endpoints/endpoints.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "platform/http_client.hpp"
#include "platform/system_proxy.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
namespace platform {
class NetProbe;
}
}  // namespace zephlin

namespace zephlin::insights {

struct LeakTestContext {
  std::optional<std::string> server;  // of the chosen node
  std::optional<std::string> name;
  std::optional<util::Json> config;  // the running kernel configuration
  std::uint16_t mixedPort = settings_store::kDefaultMixedPort;
  bool running = false;
  bool tun = false;
  bool strictLeakProtection = false;
  bool dnsHijack = false;
  bool systemProxy = true;
};

// One way out for the probes: the shared client, and the local proxy when it is the proxied one.
struct ProbeClient {
  platform::HttpClient* http = nullptr;
  std::optional<std::string> proxy;
  platform::HostPolicy policy = platform::HostPolicy::public_only();
  std::optional<std::string> interface;  // bound to it, past a TUN device
};

struct GeoAnswer {
  std::string ip, country, countryCode, isp, org, as, timezone;
  std::int64_t offset = 0;
};

struct ProbeResults {
  std::optional<GeoAnswer> v4_direct, v4_proxied;
  std::optional<std::string> v6_direct, v6_proxied;
  std::optional<std::pair<std::string, std::string>> dns_direct, dns_proxied;  // resolver ip, geo
};

// What a run needs of the machine; tests hand in fakes and loopback services.
struct LeakServices {
  platform::HttpClient* http = nullptr;
  platform::NetProbe* net = nullptr;
  // The desktop's proxy setting; an error when it cannot be read.
  std::function<util::Result<platform::SystemProxyState>()> system_proxy;
  endpoints::PublicServices services;
  platform::HostPolicy policy = platform::HostPolicy::public_only();
  std::function<std::string()> now_stamp;  // local RFC 3339
  // The machine's own way out (the default route's interface), or none.
  std::function<std::optional<std::string>()> plain_interface;
};

std::optional<GeoAnswer> lookup_ip_geo(const ProbeClient& client, const std::string& base);
std::optional<std::string> probe_ipv6_egress(const ProbeClient& client, const std::string& base);
std::optional<std::pair<std::string, std::string>> probe_dns_egress(const ProbeClient& client, const std::string& base);
// The six probes side by side; an absent client answers none at once, and a probe that throws
// answers none without touching the others.
ProbeResults run_probes(const std::optional<ProbeClient>& direct, const std::optional<ProbeClient>& proxied,
                        const endpoints::PublicServices& services);

struct LeakRow {
  std::string name;
  std::string status;  // "pass", "info", "risk", "leak"
  std::string value;
  std::optional<std::string> detail;
};

struct LeakSection {
  std::string title;
  std::vector<LeakRow> rows;
};

struct LeakTestResult {
  bool ok = true;
  std::optional<GeoAnswer> egress;
  std::optional<std::string> error;
  std::vector<LeakSection> sections;
  std::string overall;
  std::string overallText;
  std::string mode;
  std::string testedAt;
};

// Builds the rows from the probes and the local checks; runs for several seconds.
LeakTestResult leak_exit_check(LeakTestContext context, const LeakServices& services);
// The rows alone, from given probe answers (everything but the network).
LeakTestResult leak_verdict(const LeakTestContext& context, const ProbeResults& probes, const LeakServices& services);
// The answer when the test itself failed.
LeakTestResult leak_failure(const std::string& error, std::string tested_at);
// Keys "ok", "result", "egress", "error", "sections", "overall", "overallText", "mode", "testedAt".
util::OJson to_json(const LeakTestResult& result);

}  // namespace zephlin::insights
