#pragma once
// Read-only resolutions over a strategy's references: its nodes (nested strategies and presets
// followed, each node once), the kind of kernel group it leads to, and its kernel group tag.
// The maps point into copies the caller keeps alive for the call.
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zephlin {

struct Strategy;
struct ProxyNode;
struct OutboundPresetEntry;

namespace strategy_engine {

// Strategies by id and by name, as the configuration generation indexes them
// (index_strategies builds it).
using StrategyIndex = std::unordered_map<std::string, const Strategy*>;
using NodesById = std::unordered_map<std::string, const ProxyNode*>;
using PresetsByName = std::unordered_map<std::string, const OutboundPresetEntry*>;

// By id, and by name: a name keeps its first strategy unless that one's behaviour is "direct" or
// "block".
StrategyIndex index_strategies(const std::vector<Strategy>& strategies);
// The later of two nodes with one id counts; so does the later of two presets with one name.
NodesById nodes_by_id(const std::vector<ProxyNode>& nodes);
PresetsByName presets_by_name(const std::vector<OutboundPresetEntry>& presets);

// The nodes the strategy can send traffic through, without repeats. `visited` holds the strategy
// ids already expanded in this top-level call: a strategy reached again adds nothing.
std::vector<const ProxyNode*> resolve_members(const Strategy& strategy, const StrategyIndex& index,
                                              const NodesById& nodes, const PresetsByName& presets,
                                              std::set<std::string>& visited);
// "urltest", "selector" or nothing, from what the strategy leads to (never its own kind); chains
// are followed to depth 4.
std::optional<std::string> resolve_group_kind(const Strategy& strategy, const std::vector<Strategy>& strategies,
                                              const PresetsByName& presets, unsigned depth = 0);
// The kernel group under which the API selects the strategy's member: its tag, else its target,
// else the tag or target of its targetStrategyId, else its name; an empty text found gives the name.
std::string resolve_group_tag(const Strategy& strategy, const std::vector<Strategy>& strategies);

}  // namespace strategy_engine

namespace strategy_engine {

// One strategy as the strategies list shows it.
struct StrategyView {
  const Strategy* strategy = nullptr;
  std::vector<const ProxyNode*> nodes;
  std::optional<std::string> group_kind;
};
StrategyView enrich_strategy(const Strategy& strategy, const strategy_engine::StrategyIndex& index,
                             const strategy_engine::NodesById& nodes, const strategy_engine::PresetsByName& presets,
                             const std::vector<Strategy>& strategies);

}  // namespace strategy_engine
}  // namespace zephlin
