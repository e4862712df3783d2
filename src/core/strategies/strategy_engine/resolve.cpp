/*
 * Follows a strategy's references to the nodes it can use, the kind of kernel group it leads to
 * and that group's tag. Callers first build the lookup maps from their lists; resolve_members
 * walks members and targets recursively through them, while the kind and the tag come from
 * scanning the strategy list itself. enrich_strategy joins nodes and kind into one view. Maps and
 * results hold plain pointers, so the lists must outlive them and must not reallocate meanwhile.
 */
#include "core/strategies/strategy_engine/resolve.hpp"

#include <unordered_set>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_store/strategy.hpp"

namespace zephlin::strategy_engine {

StrategyIndex index_strategies(const std::vector<Strategy>& strategies) {
  StrategyIndex idx;
  for (const Strategy& s : strategies) {
    // An id is written over whatever holds the key, so it displaces an equal name of an earlier
    // strategy; a name does that only to a "direct" or "block" entry.
    idx[s.id] = &s;
    if (s.name.empty()) continue;
    auto it = idx.find(s.name);
    if (it == idx.end()) {
      idx.emplace(s.name, &s);
    } else {
      const auto& b = it->second->behavior;
      if (b && (*b == "direct" || *b == "block")) it->second = &s;
    }
  }
  return idx;
}

NodesById nodes_by_id(const std::vector<ProxyNode>& nodes) {
  NodesById out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out[n.id] = &n;
  return out;
}

PresetsByName presets_by_name(const std::vector<OutboundPresetEntry>& presets) {
  PresetsByName out;
  for (const auto& p : presets) out[p.name] = &p;
  return out;
}

namespace {

// A node is seen once: by its place in the list, as the index maps each id to one place (comparing the
// ids themselves cost most of resolving a strategy over 25,000 nodes).
struct Collector {
  std::vector<const ProxyNode*> out;
  std::unordered_set<const ProxyNode*> seen;
  void add(const ProxyNode* n) {
    if (seen.insert(n).second) out.push_back(n);
  }
};

}  // namespace

std::vector<const ProxyNode*> resolve_members(const Strategy& strategy, const StrategyIndex& index,
                                              const NodesById& nodes, const PresetsByName& presets,
                                              std::set<std::string>& visited) {
  // Marked before its references are followed, which ends cycles: if A holds B and B holds A, the
  // second visit to A comes back empty.
  if (!visited.insert(strategy.id).second) return {};
  Collector c;
  c.seen.reserve(strategy.members.size());
  for (const auto& m : strategy.members) {
    if (m.type == "exit") {
      if (auto it = nodes.find(m.ref); it != nodes.end()) c.add(it->second);
    } else if (m.type == "strategy") {
      if (auto it = index.find(m.ref); it != index.end())
        for (const ProxyNode* n : resolve_members(*it->second, index, nodes, presets, visited)) c.add(n);
    }
  }
  // The target counts only when the members gave no node at all. A preset of that name is tried
  // before a strategy.
  if (c.out.empty() && strategy.target && *strategy.target != "direct" && *strategy.target != "block") {
    if (auto p = presets.find(*strategy.target); p != presets.end()) {
      for (const auto& id : p->second->nodeIds)
        if (auto it = nodes.find(id); it != nodes.end()) c.add(it->second);
    } else if (auto it = index.find(*strategy.target); it != index.end()) {
      for (const ProxyNode* n : resolve_members(*it->second, index, nodes, presets, visited)) c.add(n);
    }
  }
  // A member of a local object is not moved implicitly on return; without std::move the vector
  // would be copied.
  return std::move(c.out);
}

std::optional<std::string> resolve_group_kind(const Strategy& strategy, const std::vector<Strategy>& strategies,
                                              const PresetsByName& presets, unsigned depth) {
  // Depths 0 to 3 are followed, which also ends a cycle. In a chain s0 to s5, the call for s4 has
  // depth 4 and gives nothing, so s4's own kind becomes the answer for s0.
  if (depth > 3) return std::nullopt;
  const Strategy* next = nullptr;
  if (strategy.target && !strategy.target->empty()) {
    const std::string& t = *strategy.target;
    // A preset ends the search. A smart preset gives "selector" here, while a smart strategy at
    // the end of a chain gives "urltest".
    if (auto p = presets.find(t); p != presets.end())
      return std::string(preset_group_type(parse_mode_or_select(p->second->mode)));
    for (const auto& s : strategies) {
      if (s.id == strategy.id) continue;
      if (s.id == t || s.name == t || (s.tag && *s.tag == t)) {
        next = &s;
        break;
      }
    }
  } else if (strategy.targetStrategyId && !strategy.targetStrategyId->empty()) {
    // Reached only with no target or an empty one; a target that matches nothing is not retried
    // through targetStrategyId.
    for (const auto& s : strategies)
      if (s.id == *strategy.targetStrategyId && s.id != strategy.id) {
        next = &s;
        break;
      }
  }
  if (!next) return std::nullopt;
  // The farthest strategy reached decides; the next one's behaviour and kind count only when
  // nothing lies beyond it.
  if (auto deeper = resolve_group_kind(*next, strategies, presets, depth + 1)) return deeper;
  if (next->behavior && *next->behavior == "urltest") return "urltest";
  return std::string(kernel_group_type(parse_strategy_mode(next->kind)));
}

std::string resolve_group_tag(const Strategy& strategy, const std::vector<Strategy>& strategies) {
  // A tag that is set decides even when empty: the name is then used and the target is not looked
  // at.
  if (strategy.tag) return strategy.tag->empty() ? strategy.name : *strategy.tag;
  if (strategy.target && !strategy.target->empty()) return *strategy.target;
  if (strategy.targetStrategyId && !strategies.empty()) {
    for (const auto& s : strategies) {
      if (s.id != *strategy.targetStrategyId) continue;
      const std::optional<std::string>& found = s.tag ? s.tag : s.target;
      return found && !found->empty() ? *found : strategy.name;
    }
  }
  return strategy.name;
}

}  // namespace zephlin::strategy_engine

namespace zephlin::strategy_engine {

StrategyView enrich_strategy(const Strategy& strategy, const strategy_engine::StrategyIndex& index,
                             const strategy_engine::NodesById& nodes, const strategy_engine::PresetsByName& presets,
                             const std::vector<Strategy>& strategies) {
  // A fresh set for each view; ids left from another strategy would hide nodes the two share.
  std::set<std::string> visited;
  StrategyView v;
  v.strategy = &strategy;
  v.nodes = strategy_engine::resolve_members(strategy, index, nodes, presets, visited);
  v.group_kind = strategy_engine::resolve_group_kind(strategy, strategies, presets, 0);
  return v;
}

}  // namespace zephlin::strategy_engine
