#include "control/background/quality_loops.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <set>
#include <string_view>
#include <unordered_map>

#include "control/node_test/node_test.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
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

// Rule A: the first member with the strictly highest score (a node's first scored outcome counts; none
// scores 0). The scores are looked up by id: a strategy over 25,000 nodes would otherwise compare every
// member with every outcome.
const ProxyNode* best_member(const std::vector<const ProxyNode*>& members, const std::vector<ProbeOutcome>& outcomes) {
  std::unordered_map<std::string_view, double> scores;
  scores.reserve(outcomes.size());
  for (const auto& o : outcomes)
    if (o.probe.score) scores.try_emplace(o.node.id, *o.probe.score);
  const ProxyNode* best = nullptr;
  double best_score = -1;
  for (const ProxyNode* m : members) {
    const auto it = scores.find(m->id);
    const double s = it == scores.end() ? 0 : it->second;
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

// A probe that reached nothing while the test target is out of reach directly as well: no verdict.
Json unknown_row(const ProxyNode& n) {
  Json row = quality_row(n, clash_api::QualityProbe{});
  row["unknown"] = true;
  row["error"] = node_test::kTargetUnreachable;
  return row;
}

std::string key_of(const ProxyNode& n) { return net_test_store::net_test_key(n.type, n.server, n.port); }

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
  // Only smart presets run as selectors this pass switches: a smart strategy and the settings' smart
  // group run as the kernel's own url test, which picks by itself and refuses a switch.
  const std::vector<ProxyNode> nodes = st_.node_store->list_nodes();
  const std::vector<OutboundPresetEntry> presets = st_.ruleset_store->list_presets();
  const auto node_index = strategy_engine::nodes_by_id(nodes);
  const auto default_preset = st_.settings_store->typed().defaultPresetId;
  for (const OutboundPresetEntry& p : presets) {
    if (!is_smart(p.mode) || std::string_view(preset_group_type(parse_strategy_mode(p.mode))) != "selector") continue;
    const auto best = best_node_by_quality(node_index, outcomes, p.nodeIds);
    if (!best || p.selectedNodeId == *best) continue;
    const std::string group = default_preset && *default_preset == p.id ? "default-pool" : p.name;
    if (!switch_group(api, group, node_index.at(*best)->name, group.c_str())) continue;
    if (auto saved = st_.ruleset_store->update_preset(p.id, [&](OutboundPresetEntry& e) { e.selectedNodeId = *best; });
        !saved.ok())
      st_.log.warn("quality pick of preset " + p.id + " not saved: " + saved.error());
  }
}

std::chrono::milliseconds QualityRefresh::pass() {
  if (st_.connection_state() != ConnectionState::connected) return 0ms;
  const clash_api::Endpoint api = api_of(st_);
  const std::vector<ProxyNode> nodes = st_.node_store->list_nodes();
  if (nodes.empty()) return 0ms;
  const auto outcomes = measure(api, nodes);
  // Every node failing while the target is out of reach directly says nothing of the nodes.
  const bool none_answered = !outcomes.empty() && std::none_of(outcomes.begin(), outcomes.end(), [](const ProbeOutcome& o) {
    return o.probe.avg_ms.has_value();
  });
  const bool unknown = none_answered && !node_test::target_answers_directly(api, st_.public_services.delay_check);
  std::vector<std::pair<std::string, Json>> rows;
  rows.reserve(outcomes.size());
  for (const auto& o : outcomes) rows.emplace_back(key_of(o.node), unknown ? unknown_row(o.node) : quality_row(o.node, o.probe));
  st_.net_tests->put_many(std::move(rows));
  if (!unknown) select_smart(api, outcomes);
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
  if (picks.empty()) return;
  const std::vector<ProxyNode> nodes = st_.node_store->list_nodes();
  bool target_checked = false, target_answers = true;
  for (const auto& pick : picks) {
    std::optional<ProxyNode> node;
    for (const auto& n : nodes)
      if (n.name == pick) {
        node = n;
        break;
      }
    if (!node) continue;  // a nested group or a built-in outbound
    const auto probe = clash_api::probe_quality(api, node->name, kHealthTimeoutMs, 1, st_.public_services.delay_check);
    if (!probe.avg_ms) {
      if (!target_checked) target_answers = node_test::target_answers_directly(api, st_.public_services.delay_check);
      target_checked = true;
    }
    st_.net_tests->put(key_of(*node), probe.avg_ms || target_answers ? quality_row(*node, probe) : unknown_row(*node));
  }
}

}  // namespace zephlin::background
