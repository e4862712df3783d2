#pragma once
// The net test: one TCP connect to every node's server at once, each with the server's location,
// and the selected node's exit while connected; the rows go to the net-test store.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/ip_geo/ip_geo.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::net_test {

inline constexpr std::size_t kFirstNodes = 40;
inline constexpr std::size_t kAllNodes = 500;
inline constexpr std::uint64_t kConnectTimeoutMs = 3000;
// Probes under way at once: 500 threads at a time can be refused under load, and each refusal
// would end the program.
inline constexpr std::size_t kProbesAtOnce = 64;

struct ProbeResult {
  std::optional<std::uint64_t> latency;
  ProxyNode node;
  std::optional<ip_geo::IpGeoInfo> geo;
};

// Up to kProbesAtOnce nodes at a time: a connect to the server (an IPv6 literal taken with or without
// brackets, a literal tried once) and the server's location; results in node order.
std::vector<ProbeResult> probe_nodes_in_threads(AppState& state, const std::vector<ProxyNode>& nodes);

// One node's row: a failed connect leaves the figures null (loss 100), the location's texts are null
// without one, the exit only where given.
struct NetTestRow {
  std::string id;
  std::string name;
  std::string type;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::uint64_t> latency;
  std::optional<std::uint64_t> entryLatency;
  std::optional<std::uint64_t> jitter;
  std::uint32_t loss = 100;
  std::optional<double> quality;
  std::optional<std::string> entryOrg;
  std::optional<std::string> entryIsp;
  std::optional<std::string> entryCountry;
  std::optional<std::string> entryCountryCode;
  std::optional<bool> cdn;
  std::optional<ip_geo::IpInfo> egress;
};
struct NetTestRun {
  bool ok = true;
  std::vector<NetTestRow> results;  // in node order
  std::optional<std::string> error;  // always null
};
// The store as it is: each entry a node's latest measurement, keys sorted.
struct NetTestCache {
  bool ok = true;
  std::map<std::string, util::JsonValue> tests;
};

NetTestRow row_of(const ProbeResult& result, const std::optional<ip_geo::IpInfo>& egress);

// The first 40 nodes, or 500 with all.
NetTestRun run_net_test(AppState& state, bool all);
NetTestCache get_net_test_cache(AppState& state);

}  // namespace zephlin::net_test
