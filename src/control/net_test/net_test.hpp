#pragma once
// The net test: one TCP connect to every node's server at once, each with the server's location,
// and the selected node's exit while connected; the rows go to the net-test store.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/ip_geo/ip_geo.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/json.hpp"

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

// The row of one result, its keys in answer order; egress only where given.
util::OJson row_json(const ProbeResult& result, const std::optional<ip_geo::IpInfo>& egress);

// {"ok": true, "results": rows in node order, "error": null}: the first 40 nodes, or 500 with all.
util::OJson run_net_test(AppState& state, bool all);
// {"ok": true, "tests": the whole store, keys sorted}.
util::OJson get_net_test_cache(AppState& state);

}  // namespace zephlin::net_test
