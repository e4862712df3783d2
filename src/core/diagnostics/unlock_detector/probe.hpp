#pragma once
// One node's unlock test: a kernel of its own whose only exit is the node, the 25 services asked
// through it, the egress address and its country.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/diagnostics/unlock_detector/unlock_job.hpp"
#include "platform/http_client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
struct ProxyNode;
}
namespace zephlin::platform {
class ProcessRunner;
class NetProbe;
}  // namespace zephlin::platform
namespace zephlin::util {
class Clock;
class Sleeper;
}

namespace zephlin::unlock_detector {

// What a probe works with; shared by the workers of one job.
struct ProbeEnv {
  std::filesystem::path kernel;
  std::filesystem::path folder;  // where the probe configurations are written
  std::shared_ptr<platform::ProcessRunner> runner;
  std::shared_ptr<platform::NetProbe> net;  // the probe port and the readiness check
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<util::Sleeper> sleeper;
  const util::Clock* clock = nullptr;  // the readiness wait's deadline
  platform::HostPolicy policy = platform::HostPolicy::public_only();
  std::string ip_echo;                // IP echo answering {"ip"} to "?format=json"
  std::string ip_geo;                 // geolocation service, "/json/{ip}?fields=..."
  std::vector<std::string> origins;   // one per service, in table order
  // The node's kernel outbound, or why the kernel cannot run it.
  std::function<util::Result<util::Json>(const ProxyNode&)> node_outbound;
  // Stores a setup failure as the job's error.
  std::function<void(const std::string&)> report_error;
  std::chrono::milliseconds ready_limit{10000};
  // Set when the program ends: requests abort and the probe stops at the next step.
  const std::atomic<bool>* cancel = nullptr;
};

// The probe kernel's configuration: the node (tagged tag) behind a mixed inbound on 127.0.0.1:port.
util::Json build_probe_config(const util::Json& node_outbound, const std::string& tag, std::uint16_t port);

// GET through the proxy, redirects followed; 0 when the request failed.
std::uint16_t probe_status(const ProbeEnv& env, const std::string& proxy, const std::string& url);
// The body of a GET through the proxy, whatever its status; "" when the request failed.
std::string probe_body(const ProbeEnv& env, const std::string& proxy, const std::string& url);

// Never fails: a node that cannot be tested gets "失败" for every service. A kernel that lost its
// port to another socket, or never listened on it, starts once more on another port; lost twice,
// the node is left "未测", as nothing is known of it.
UnlockNodeResult probe_node(const ProxyNode& node, const ProbeEnv& env);

}  // namespace zephlin::unlock_detector
