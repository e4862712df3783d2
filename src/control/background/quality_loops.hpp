#pragma once
// The node-quality refresh (every node measured through the kernel about every fifteen minutes,
// smart selections moved to the best node) and the current-exit health loop (the nodes the
// kernel's groups use now, measured once every few seconds). Both store quality rows in the
// net-test store.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/strategies/strategy_engine/resolve.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "util/json.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::background {

inline constexpr std::chrono::seconds kQualityPause{900};
// Delay tests of the refresh pass running at once: the pass takes about (nodes / this) × 9 s.
inline constexpr std::size_t kQualityProbesAtOnce = 32;
inline constexpr std::size_t kHealthPicks = 8;

// The smart mode, in any of its spellings (the one mode parser).
bool is_smart(std::string_view word);

struct ProbeOutcome {
  ProxyNode node;
  clash_api::QualityProbe probe;
};

// {"id", "name", "type", "server", "port", "latency", "entryLatency", "jitter", "loss", "quality"},
// absent values null.
util::Json quality_row(const ProxyNode& node, const clash_api::QualityProbe& probe);

// The first id of the list that names an indexed node with the strictly best score (a node's score
// is the quality of its first measured outcome, else 0); none when no id is indexed.
std::optional<std::string> best_node_by_quality(const strategy_engine::NodesById& nodes,
                                                const std::vector<ProbeOutcome>& outcomes,
                                                const std::vector<std::string>& ids);

class QualityRefresh {
 public:
  explicit QualityRefresh(AppState& state) : st_(state) {}
  // One look every few seconds: while connected with nodes, a full pass, answering the pause
  // before the next; zero when nothing was done.
  std::chrono::milliseconds pass();

 private:
  std::vector<ProbeOutcome> measure(const clash_api::Endpoint& api, const std::vector<ProxyNode>& nodes);
  void select_smart(const clash_api::Endpoint& api, const std::vector<ProbeOutcome>& outcomes);
  AppState& st_;
};

// The picks of the kernel's selector, url-test, fallback and load-balance groups (GLOBAL left out)
// in key order, without repeats.
std::vector<std::string> current_picks(const util::Json& proxies_doc);

class NodeHealth {
 public:
  explicit NodeHealth(AppState& state) : st_(state) {}
  void pass();

 private:
  AppState& st_;
};

}  // namespace zephlin::background
