#include "control/background/quality_loops.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "control/node_test/node_test.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "util/bounded.hpp"
#include "util/record_define.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::background {
namespace {
using util::Json;
using namespace std::chrono_literals;

constexpr std::uint64_t kRefreshTimeoutMs = 3000;
constexpr std::uint32_t kRefreshSamples = 3;
constexpr std::uint64_t kHealthTimeoutMs = 2000;

// A background measurement as the net-test store keeps it: absent figures as null.
struct QualityEntry {
  std::string id;
  std::string name;
  std::string type;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::uint64_t> latency;
  std::optional<std::uint64_t> entryLatency;
  std::optional<std::uint64_t> jitter;
  std::optional<std::uint32_t> loss;
  std::optional<double> quality;
  std::optional<bool> unknown;  // only for a probe that proved nothing
  std::optional<std::string> error;
};

const util::rec::Table<QualityEntry>& record_table(const QualityEntry*) {
  using R = QualityEntry;
  namespace r = util::rec;
  static const r::Table<R> t{"QualityEntry",
                             {r::required("id", &R::id), r::required("name", &R::name), r::required("type", &R::type),
                              r::required("server", &R::server), r::required("port", &R::port),
                              r::optional("latency", &R::latency, true),
                              r::optional("entryLatency", &R::entryLatency, true),
                              r::optional("jitter", &R::jitter, true), r::optional("loss", &R::loss, true),
                              r::optional("quality", &R::quality, true), r::optional("unknown", &R::unknown),
                              r::optional("error", &R::error)}};
  return t;
}

QualityEntry quality_entry(const ProxyNode& n, const clash_api::QualityProbe& p) {
  return QualityEntry{n.id,   n.name,   n.type, n.server, n.port, p.avg_ms, p.avg_ms, p.jitter_ms, p.loss_pct,
                      p.score, std::nullopt, std::nullopt};
}

// The smart pools the refresh switches: they run as selectors.
bool switched_by_refresh(const OutboundPresetEntry& p) {
  return is_smart(p.mode) && std::string_view(preset_group_type(parse_strategy_mode(p.mode))) == "selector";
}

clash_api::Endpoint api_of(AppState& st) {
  auto ep = app_state::clash_endpoint(st);
  return ep.ok() ? *ep : clash_api::Endpoint{st.http.get(), st.settings_store->typed().clashPort, ""};
}

// A probe that reached nothing while the test target is out of reach directly as well: no verdict.
Json unknown_row(const ProxyNode& n) {
  QualityEntry row = quality_entry(n, clash_api::QualityProbe{});
  row.unknown = true;
  row.error = node_test::kTargetUnreachable;
  return util::to_sorted(util::rec::write(row));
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
  return util::to_sorted(util::rec::write(quality_entry(n, p)));
}

// The scores are looked up by id: a strategy over 25,000 nodes would otherwise compare every member
// with every outcome.
std::optional<std::string> best_node_by_quality(const strategy_engine::NodesById& nodes, const QualityScores& scores,
                                                const std::vector<std::string>& ids) {
  const ProxyNode* best = nullptr;
  double best_score = -1;
  for (const auto& id : ids) {
    const auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    const auto it = scores.find(id);
    const double s = it == scores.end() ? 0 : it->second;
    if (s > best_score) {
      best = node->second;
      best_score = s;
    }
  }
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

void QualityRefresh::select_smart(const clash_api::Endpoint& api) {
  // Only smart presets run as selectors this pass switches: a smart strategy and the settings' smart
  // group run as the kernel's own url test, which picks by itself and refuses a switch.
  const std::vector<OutboundPresetEntry> presets = st_.ruleset_store->list_presets();
  if (std::none_of(presets.begin(), presets.end(), switched_by_refresh)) return;
  const std::vector<ProxyNode> nodes = st_.node_store->list_nodes();
  const auto node_index = strategy_engine::nodes_by_id(nodes);
  const auto default_preset = st_.settings_store->typed().defaultPresetId;
  for (const OutboundPresetEntry& p : presets) {
    if (!switched_by_refresh(p)) continue;
    const auto best_id = best_node_by_quality(node_index, scores_, p.nodeIds);
    if (!best_id || p.selectedNodeId == *best_id) continue;
    const ProxyNode* best = node_index.at(*best_id);
    const std::string group = default_preset && *default_preset == p.id ? "default-pool" : p.name;
    if (!switch_group(api, group, best->name, group.c_str())) continue;
    if (auto saved = st_.ruleset_store->update_preset(p.id, [&](OutboundPresetEntry& e) { e.selectedNodeId = best->id; });
        !saved.ok())
      st_.log.warn("quality pick of preset " + p.id + " not saved: " + saved.error());
  }
}

std::chrono::milliseconds QualityRefresh::pass() {
  if (st_.connection_state() != ConnectionState::connected) return 0ms;
  const clash_api::Endpoint api = api_of(st_);
  std::vector<ProxyNode> nodes = st_.node_store->list_nodes();
  if (nodes.empty()) return 0ms;
  // The members of the pools this refresh switches come first in the round: their picks wait on it.
  {
    const std::vector<OutboundPresetEntry> presets = st_.ruleset_store->list_presets();
    std::unordered_set<std::string_view> first;
    for (const auto& p : presets)
      if (switched_by_refresh(p)) first.insert(p.nodeIds.begin(), p.nodeIds.end());
    if (!first.empty())
      std::stable_partition(nodes.begin(), nodes.end(), [&](const ProxyNode& n) { return first.contains(n.id); });
  }
  if (next_ >= nodes.size()) next_ = 0;
  const std::size_t end = std::min(nodes.size(), next_ + kQualitySlice);
  const bool round_done = end == nodes.size();
  const std::vector<ProxyNode> slice(nodes.begin() + static_cast<std::ptrdiff_t>(next_),
                                     nodes.begin() + static_cast<std::ptrdiff_t>(end));
  next_ = round_done ? 0 : end;
  const auto outcomes = measure(api, slice);
  // Every node failing while the target is out of reach directly says nothing of the nodes.
  const bool none_answered = !outcomes.empty() && std::none_of(outcomes.begin(), outcomes.end(), [](const ProbeOutcome& o) {
    return o.probe.avg_ms.has_value();
  });
  const bool unknown = none_answered && !node_test::target_answers_directly(api, st_.public_services.delay_check);
  std::vector<std::pair<std::string, Json>> rows;
  rows.reserve(outcomes.size());
  for (const auto& o : outcomes) rows.emplace_back(key_of(o.node), unknown ? unknown_row(o.node) : quality_row(o.node, o.probe));
  st_.net_tests->put_many(std::move(rows));
  if (!unknown) {
    for (const auto& o : outcomes) scores_[o.node.id] = o.probe.score.value_or(0);
    if (round_done) {
      // Nodes gone since are forgotten once a round.
      std::unordered_set<std::string_view> kept;
      kept.reserve(nodes.size());
      for (const auto& n : nodes) kept.insert(n.id);
      std::erase_if(scores_, [&](const auto& e) { return !kept.contains(e.first); });
    }
    select_smart(api);
  }
  // A whole round about every kQualityPause; slices of a long list no closer than kQualitySlicePause.
  const auto per_slice = std::chrono::duration_cast<std::chrono::milliseconds>(kQualityPause) * kQualitySlice /
                         static_cast<long>(nodes.size());
  return std::clamp<std::chrono::milliseconds>(per_slice, kQualitySlicePause, kQualityPause);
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

std::optional<std::vector<std::string>> group_picks(const clash_api::Endpoint& api, const std::vector<std::string>& tags) {
  if (tags.empty() || tags.size() > kHealthGroupsAsked) return std::nullopt;
  std::vector<std::string> picks;
  for (const auto& tag : tags) {
    auto now = clash_api::get_group_now(api, tag, 2s);
    if (!now.ok()) return std::nullopt;
    if (now->empty()) continue;  // a url test that has not picked yet
    if (std::find(picks.begin(), picks.end(), *now) == picks.end()) picks.push_back(std::move(*now));
  }
  return picks;
}

void NodeHealth::pass() {
  if (st_.connection_state() != ConnectionState::connected) return;
  const clash_api::Endpoint api = api_of(st_);
  std::vector<std::string> picks;
  if (auto few = group_picks(api, st_.kernel->running_group_tags())) {
    picks = std::move(*few);
  } else {
    auto doc = clash_api::get_proxies(api, 4s);
    if (!doc.ok()) return;
    picks = current_picks(*doc);
  }
  if (picks.size() > kHealthPicks) picks.resize(kHealthPicks);
  if (picks.empty()) return;
  // The first stored node of each picked name, looked up in place (no copy of the whole list).
  std::vector<std::optional<ProxyNode>> found(picks.size());
  st_.node_store->visit_nodes([&](const std::vector<ProxyNode>& nodes) {
    std::unordered_map<std::string_view, std::size_t> wanted;
    for (std::size_t i = 0; i < picks.size(); ++i) wanted.try_emplace(picks[i], i);
    for (const auto& n : nodes) {
      const auto it = wanted.find(n.name);
      if (it == wanted.end()) continue;
      found[it->second] = n;
      wanted.erase(it);
      if (wanted.empty()) break;
    }
  });
  bool target_checked = false, target_answers = true;
  for (const auto& node : found) {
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
