#include "control/background/quality_loops.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <set>

#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/state/app_state/clash_endpoint.hpp"
#include "util/bounded.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::background {
namespace {
using util::Json;
using namespace std::chrono_literals;

constexpr std::uint64_t kRefreshTimeoutMs = 3000;
constexpr std::uint32_t kRefreshSamples = 3;
constexpr std::uint64_t kHealthTimeoutMs = 2000;

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

double score_of(const std::vector<ProbeOutcome>& outcomes, const std::string& id) {
  for (const auto& o : outcomes)
    if (o.node.id == id && o.probe.score) return *o.probe.score;
  return 0;
}

// Rule A: the first member with the strictly highest score.
const ProxyNode* best_member(const std::vector<const ProxyNode*>& members, const std::vector<ProbeOutcome>& outcomes) {
  const ProxyNode* best = nullptr;
  double best_score = -1;
  for (const ProxyNode* m : members) {
    const double s = score_of(outcomes, m->id);
    if (s > best_score) {
      best = m;
      best_score = s;
    }
  }
  return best;
}

clash_api::Endpoint api_of(AppState& st) {
  auto ep = app_state::clash_endpoint(st);
  return ep.ok() ? *ep : clash_api::Endpoint{st.http.get(), st.settings_store->typed().clashPort, ""};
}

void put_row(AppState& st, const ProbeOutcome& o) {
  st.net_tests->put(net_test_store::net_test_key(o.node.type, o.node.server, o.node.port), quality_row(o.node, o.probe));
}

// Asks the kernel first; only a switch it took is written back, so a refused one is tried again
// at the next pass instead of leaving the record and the kernel apart.
bool switch_group(const clash_api::Endpoint& api, const std::string& group, const std::string& member,
                  const char* label) {
  auto r = clash_api::select_proxy(api, group, member);
  if (r.ok()) return true;
  std::cerr << "[quality_full_loop] select_proxy failed for " << label << ": " << r.error() << "\n";
  return false;
}

}  // namespace

bool is_smart(std::string_view w) { return parse_strategy_mode(w) == StrategyMode::smart; }

Json quality_row(const ProxyNode& n, const clash_api::QualityProbe& p) {
  Json row = Json::object();
  row["id"] = n.id;
  row["name"] = n.name;
  row["type"] = n.type;
  row["server"] = n.server;
  row["port"] = n.port;
  row["latency"] = opt(p.avg_ms);
  row["entryLatency"] = opt(p.avg_ms);
  row["jitter"] = opt(p.jitter_ms);
  row["loss"] = opt(p.loss_pct);
  row["quality"] = opt(p.score);
  return row;
}

std::optional<std::string> best_node_by_quality(const strategy_engine::NodesById& nodes,
                                                const std::vector<ProbeOutcome>& outcomes,
                                                const std::vector<std::string>& ids) {
  std::vector<const ProxyNode*> members;
  for (const auto& id : ids)
    if (auto it = nodes.find(id); it != nodes.end()) members.push_back(it->second);
  const ProxyNode* best = best_member(members, outcomes);
  return best ? std::optional<std::string>(best->id) : std::nullopt;
}

std::vector<ProbeOutcome> QualityRefresh::measure(const clash_api::Endpoint& api, const std::vector<ProxyNode>& nodes) {
  std::vector<std::optional<ProbeOutcome>> got(nodes.size());
  util::for_each_bounded(nodes.size(), kQualityProbesAtOnce, [&](std::size_t i) {
    try {
      got[i] = ProbeOutcome{nodes[i], clash_api::probe_quality(api, nodes[i].name, kRefreshTimeoutMs, kRefreshSamples,
                                                                  st_.public_services.delay_check)};
    } catch (const std::exception& e) {
      std::cerr << "[quality_full_loop] join error: " << e.what() << "\n";
    }
  });
  std::vector<ProbeOutcome> out;
  for (auto& g : got)
    if (g) out.push_back(std::move(*g));
  return out;
}

void QualityRefresh::select_smart(const clash_api::Endpoint& api, const std::vector<ProbeOutcome>& outcomes) {
  const std::vector<Strategy> strategies = st_.strategy_store->list();
  const std::vector<ProxyNode> nodes = st_.node_store->list_nodes();
  const std::vector<OutboundPresetEntry> presets = st_.ruleset_store->list_presets();
  const auto node_index = strategy_engine::nodes_by_id(nodes);
  const auto preset_index = strategy_engine::presets_by_name(presets);
  const auto strategy_index = strategy_engine::index_strategies(strategies);

  for (const Strategy& s : strategies) {
    if (!is_smart(s.kind) || s.enabled == false) continue;
    std::set<std::string> visited;
    const auto members = strategy_engine::resolve_members(s, strategy_index, node_index, preset_index, visited);
    const ProxyNode* best = best_member(members, outcomes);
    if (!best || s.selectedMemberId == best->id) continue;
    const std::string group = strategy_engine::resolve_group_tag(s, strategies);
    if (!switch_group(api, group, best->name, group.c_str())) continue;
    // Only the selection changes, under the store's lock: an edit made meanwhile stays.
    auto saved = st_.strategy_store->update_all([&](std::vector<Strategy>& list) {
      for (auto& x : list)
        if (x.id == s.id) {
          x.selectedMemberId = best->id;
          return true;
        }
      return false;
    });
    if (!saved.ok()) st_.log.warn("quality pick of strategy " + s.id + " not saved: " + saved.error());
  }

  const settings_store::Settings settings = st_.settings_store->typed();
  const auto default_preset = settings_store::id_of(settings.defaultPresetId);
  const std::string mode = settings_store::id_of(settings.strategyMode).value_or("");
  const std::vector<std::string> group_ids = settings_store::ids_of(settings.strategyGroup);

  for (const OutboundPresetEntry& p : presets) {
    if (!is_smart(p.mode)) continue;
    const auto best = best_node_by_quality(node_index, outcomes, p.nodeIds);
    if (!best || p.selectedNodeId == *best) continue;
    const std::string group = default_preset && *default_preset == p.id ? "default-pool" : p.name;
    if (!switch_group(api, group, node_index.at(*best)->name, group.c_str())) continue;
    if (auto saved = st_.ruleset_store->update_preset(p.id, [&](OutboundPresetEntry& e) { e.selectedNodeId = *best; });
        !saved.ok())
      st_.log.warn("quality pick of preset " + p.id + " not saved: " + saved.error());
  }

  if (!is_smart(mode)) return;
  const auto best = best_node_by_quality(node_index, outcomes, group_ids);
  if (!best) return;
  if (settings_store::id_of(st_.settings_store->typed().selectedNodeId) == *best) return;
  if (!switch_group(api, "strategy", node_index.at(*best)->name, "strategy")) return;
  if (auto s = st_.settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::selectedNodeId, *best));
      !s.ok())
    st_.log.warn("quality pick of the selected node not saved: " + s.error());
}

std::chrono::milliseconds QualityRefresh::pass() {
  if (st_.connection_state() != ConnectionState::connected) return 0ms;
  const clash_api::Endpoint api = api_of(st_);
  const std::vector<ProxyNode> nodes = st_.node_store->list_nodes();
  if (nodes.empty()) return 0ms;
  const auto outcomes = measure(api, nodes);
  std::vector<std::pair<std::string, Json>> rows;
  rows.reserve(outcomes.size());
  for (const auto& o : outcomes)
    rows.emplace_back(net_test_store::net_test_key(o.node.type, o.node.server, o.node.port), quality_row(o.node, o.probe));
  st_.net_tests->put_many(std::move(rows));
  select_smart(api, outcomes);
  return kQualityPause;
}

std::vector<std::string> current_picks(const Json& doc) {
  std::vector<std::string> picks;
  if (!doc.is_object()) return picks;
  auto proxies = doc.find("proxies");
  if (proxies == doc.end() || !proxies->is_object()) return picks;
  // The kernel says "Selector" and "URLTest"; the lower-case words are the configuration's own.
  static const std::set<std::string> kGroups = {"URLTest",  "urltest",     "Selector",    "selector",
                                                "Fallback", "fallback",    "LoadBalance", "load-balance"};
  for (const auto& [key, p] : proxies->items()) {
    if (key == "GLOBAL" || !p.is_object()) continue;
    auto type = p.find("type");
    auto now = p.find("now");
    if (type == p.end() || !type->is_string() || !kGroups.contains(type->get<std::string>())) continue;
    if (now == p.end() || !now->is_string()) continue;
    const std::string pick = now->get<std::string>();
    if (pick.empty()) continue;  // a urltest group that has not tested yet
    if (std::find(picks.begin(), picks.end(), pick) == picks.end()) picks.push_back(pick);
  }
  return picks;
}

void NodeHealth::pass() {
  if (st_.connection_state() != ConnectionState::connected) return;
  const clash_api::Endpoint api = api_of(st_);
  auto doc = clash_api::get_proxies(api, 4s);
  if (!doc.ok()) return;
  auto picks = current_picks(*doc);
  if (picks.size() > kHealthPicks) picks.resize(kHealthPicks);
  for (const auto& pick : picks) {
    std::optional<ProxyNode> node;
    for (auto& n : st_.node_store->list_nodes())
      if (n.name == pick) {
        node = std::move(n);
        break;
      }
    if (!node) continue;  // a nested group or a built-in outbound
    put_row(st_, ProbeOutcome{*node, clash_api::probe_quality(api, node->name, kHealthTimeoutMs, 1, st_.public_services.delay_check)});
  }
}

}  // namespace zephlin::background
