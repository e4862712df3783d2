/*
 * Rebuilds the strategy engine's groups from the stored state. One pass clears the engine, then
 * registers groups from the active template, the strategies, the settings and the presets, in that
 * order. Each source takes the same steps: parse the mode, skip it unless the engine drives it,
 * work out the members, and register the group only when some remain. The stores are read during
 * the call, so a later edit needs another sync.
 */
#include "control/strategy_sync/strategy_sync.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/effective.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_import/template_import.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::strategy_sync {
namespace {

// Keeps the order of ids and any repeats, and drops an id with no stored node: ids a, x, b with
// names for a and b give two names. A list of only stale ids comes back empty, and its group is
// then skipped.
std::vector<std::string> names_of(const std::vector<std::string>& ids, const std::map<std::string, std::string>& names) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (auto it = names.find(id); it != names.end()) out.push_back(it->second);
  return out;
}

}  // namespace

void sync_strategy_engine(AppState& st) {
  const std::vector<Strategy> strategies = st.strategy_store->list();
  const std::vector<ProxyNode> nodes = st.node_store->list_nodes();
  std::map<std::string, std::string> name_of;
  for (const auto& n : nodes) name_of.emplace(n.id, n.name);
  const auto index = config::effective::index_strategies(strategies);
  StrategyEngine& engine = *st.strategy_engine;
  // Cleared first because the steps below only add or replace: a group whose strategy or preset
  // was deleted would otherwise stay in the engine.
  engine.clear_groups();

  if (auto active = st.template_store->get_active()) {
    const auto groups = template_import::imported_strategies(active->ruleLayers.get());
    const template_import::MemberMatcher matcher(nodes);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::string lowered = util::text::to_lower(groups[i].kind);
      const StrategyMode mode = parse_strategy_mode(lowered);
      if (!engine_driven(mode)) continue;
      const std::string kind = mode_name(mode, lowered);
      auto members = template_import::resolve_group_members(groups, i, active->id, matcher, name_of);
      // The number is the position in the whole template list, skipped groups included: if groups
      // 0 and 1 are not engine driven, the next one still ends in _2.
      if (!members.empty()) engine.upsert_group("tplgrp_" + active->id + "_" + std::to_string(i), kind, members);
    }
  }

  const std::unordered_map<std::string, std::string> node_tags(name_of.begin(), name_of.end());
  for (const Strategy& s : strategies) {
    const StrategyMode mode = parse_strategy_mode(s.kind);
    if (!engine_driven(mode)) continue;
    const std::string kind = mode_name(mode, s.kind);
    std::set<std::string> visited;
    auto members = config::effective::expand_strategy_members(s, index, node_tags, visited).members;
    // A strategy whose members are only these two ends up empty and gets no group.
    std::erase_if(members, [](const std::string& m) { return m == "block" || m == "direct"; });
    if (!members.empty()) engine.upsert_group(s.name.empty() ? s.id : s.name, kind, members);
  }

  const settings_store::Settings settings = st.settings_store->typed();
  const std::string mode_text = settings.strategyMode ? settings.strategyMode->text : std::string();
  const StrategyMode strategy_mode = settings.strategyMode ? settings.strategyMode->mode() : StrategyMode::other;
  // A current strategy runs as its own group (synced above); the settings' group only without one.
  const auto current = settings.currentStrategyId;
  // An id that matches no strategy, or one with an empty member list, does not count, so the
  // settings' group is used then.
  const bool current_runs = current && std::any_of(strategies.begin(), strategies.end(), [&](const Strategy& s) {
    return s.id == *current && !s.members.empty();
  });
  if (engine_driven(strategy_mode) && !current_runs) {
    const std::string mode = mode_name(strategy_mode, mode_text);
    std::vector<std::string> ids = settings.strategyGroup ? settings.strategyGroup->ids : std::vector<std::string>();
    if (settings.strategyGroup && settings.strategyGroup->every)
      for (const auto& n : nodes) ids.push_back(n.id);
    if (auto members = names_of(ids, name_of); !members.empty()) engine.upsert_group("strategy", mode, members);
  }

  const std::string default_preset = settings.defaultPresetId.value_or("");
  for (const auto& p : st.ruleset_store->list_presets()) {
    const StrategyMode mode = parse_strategy_mode(p.mode);
    if (!engine_driven(mode)) continue;
    const std::string kind = mode_name(mode, p.mode);
    auto members = names_of(p.nodeIds, name_of);
    if (members.empty()) continue;
    // The default preset is registered twice with the same members, here under the fixed tag and
    // below under its own name.
    if (!default_preset.empty() && p.id == default_preset) engine.upsert_group("default-pool", kind, members);
    engine.upsert_group(p.name, kind, members);
  }
}

}  // namespace zephlin::strategy_sync
