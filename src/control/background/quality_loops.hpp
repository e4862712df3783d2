#pragma once
// The node-quality refresh (every node measured through the kernel in turn, a slice at a time, a
// whole round about every fifteen minutes on a small list and spread over hours on a large one;
// smart selections moved to the best node) and the current-exit health loop (the nodes the
// kernel's groups use now, measured once every few seconds). Both store quality rows in the
// net-test store.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
// Nodes one refresh pass measures; a longer list is swept slice by slice, the members of smart pools
// first. What carries traffic is measured by the health loop meanwhile.
inline constexpr std::size_t kQualitySlice = 64;
// The least pause between two slices: a round over 25,000 nodes takes hours rather than keeping a
// core busy while connected.
inline constexpr std::chrono::seconds kQualitySlicePause{60};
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

// Each node's quality from its last measurement (0 when it had none), by id.
using QualityScores = std::unordered_map<std::string, double>;
// The first id of the list that names an indexed node with the strictly best score (a node without
// one scores 0); none when no id is indexed. The refresh moves a smart pool to it.
std::optional<std::string> best_node_by_quality(const strategy_engine::NodesById& nodes, const QualityScores& scores,
                                                const std::vector<std::string>& ids);

class QualityRefresh {
 public:
  explicit QualityRefresh(AppState& state) : st_(state) {}
  // One look every few seconds: while connected with nodes, the next slice of the round, answering
  // the pause before the next slice (kQualityPause after a round of one slice); zero when nothing
  // was done.
  std::chrono::milliseconds pass();

 private:
  std::vector<ProbeOutcome> measure(const clash_api::Endpoint& api, const std::vector<ProxyNode>& nodes);
  void select_smart(const clash_api::Endpoint& api);
  AppState& st_;
  std::size_t next_ = 0;  // where the round goes on in the list of the next pass
  // The latest score of each node measured this round and before, for the smart picks.
  QualityScores scores_;
};

// The picks of the kernel's selector, url-test, fallback and load-balance groups (GLOBAL left out)
// in key order, without repeats.
std::vector<std::string> current_picks(const util::Json& proxies_doc);

// Groups the health loop asks for one by one: the whole list is 25,000 entries at a large
// subscription, a parse of megabytes every few seconds.
inline constexpr std::size_t kHealthGroupsAsked = 2 * kHealthPicks;

// The picks of the groups of these tags (the running configuration's), each group asked for itself,
// in order without repeats; none when there is no tag or more than kHealthGroupsAsked, or a group
// does not answer (the whole list is read then).
std::optional<std::vector<std::string>> group_picks(const clash_api::Endpoint& api, const std::vector<std::string>& tags);

class NodeHealth {
 public:
  explicit NodeHealth(AppState& state) : st_(state) {}
  void pass();

 private:
  AppState& st_;
};

}  // namespace zephlin::background
