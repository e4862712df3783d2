/*
 * Carries out the rule-set and outbound-preset commands on the stores held by AppState. Downloads
 * pass through update_remote, which takes its route from the current connection; update_all and
 * the start-up fetch spread them over threads with run_in_batches. Several functions finish a
 * successful change with connection::apply_config_change, while update_all, refresh_template_sets
 * and the preset edits do not call it. The default preset id is kept in both the settings and the
 * rule-set store, so removing presets has to clear both.
 */
#include "core/rulesets/ruleset_store/ruleset_ops.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "core/state/app_state/app_state.hpp"
#include "core/kernel/connection/reapply.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_download/download.hpp"
#include "core/rulesets/ruleset_store/rule_set_inputs.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/time_util.hpp"

namespace zephlin::ruleset_store {
namespace {

std::string error_status(const std::string& message) { return "error: " + message; }

// Clears the settings' and the store's default preset id where they name one of the gone presets.
void forget_default_presets(AppState& state, const std::vector<std::string>& gone) {
  if (gone.empty()) return;
  const std::set<std::string> ids(gone.begin(), gone.end());
  const util::Json settings = state.settings_store->get();
  if (settings.is_object()) {
    auto it = settings.find("defaultPresetId");
    if (it != settings.end() && it->is_string() && ids.count(it->get<std::string>()))
      (void)state.settings_store->update(util::Json{{"defaultPresetId", nullptr}});
  }
  if (auto stored = state.ruleset_store->default_preset_id(); stored && ids.count(*stored))
    state.ruleset_store->set_default_preset_id(std::nullopt);
}

}  // namespace

ruleset_download::Route download_route(AppState& state) {
  ruleset_download::Route route;
  route.policy = state.download_policy();
  // The local mixed port is used only while connected; otherwise the route names no proxy and the
  // download goes out directly.
  if (state.connection_state() == ConnectionState::connected) route.local_proxy_port = settings_store::port(state.settings_store->get(), settings_store::Port::mixed);
  return route;
}

util::Result<std::pair<std::uint64_t, std::uint64_t>> update_remote(AppState& state, const std::string& id) {
  return state.ruleset_store->update_remote(id, *state.http, download_route(state));
}

// Runs one batch at a time and waits for all of it before the next. With a batch size of 4, ten
// ids would run as 0 to 3, 4 to 7 and 8 to 9. on_done is called on the calling thread, in the
// order of ids, so callbacks can change plain counters without a lock.
bool run_in_batches(const std::vector<std::string>& ids, const std::function<bool(const std::string&)>& work,
                    const std::function<void(const std::string&, bool)>& on_done) {
  for (std::size_t start = 0; start < ids.size(); start += kDownloadBatch) {
    const std::size_t end = std::min(ids.size(), start + kDownloadBatch);
    // One char per id rather than vector<bool>, whose packed bits would make neighbouring threads
    // write to the same memory.
    std::vector<char> results(end - start, 0);
    std::vector<std::thread> threads;
    bool started_all = true;
    for (std::size_t i = start; i < end; ++i) {
      try {
        // i is copied because the loop goes on changing it. The rest is taken by reference and
        // outlives the threads, which are joined before this pass ends.
        threads.emplace_back([&, i] {
          // An exception leaving the thread function would end the program through std::terminate,
          // so it is counted as a failure instead.
          try {
            results[i - start] = work(ids[i]) ? 1 : 0;
          } catch (...) {
            results[i - start] = 0;
          }
        });
      } catch (const std::system_error&) {
        // Threads already started must still be joined, since destroying a joinable std::thread
        // terminates the program. The function then returns false without calling on_done for this
        // batch.
        started_all = false;
        break;
      }
    }
    for (auto& t : threads) t.join();
    if (!started_all) return false;
    for (std::size_t i = start; i < end; ++i) on_done(ids[i], results[i - start] != 0);
  }
  return true;
}

RefreshCounts update_all(AppState& state) {
  std::vector<std::string> ids;
  for (const auto& e : state.ruleset_store->list_rule_sets())
    if (e.type == "REMOTE") ids.push_back(e.id);
  RefreshCounts counts;
  (void)run_in_batches(
      ids,
      [&](const std::string& id) {
        auto r = update_remote(state, id);
        if (!r) state.ruleset_store->set_status(id, error_status(r.error()));
        return r.ok();
      },
      [&](const std::string&, bool ok) { ++(ok ? counts.succeeded : counts.failed); });
  return counts;
}

void startup_fetch_uncached(AppHandle* app, AppState& state) {
  std::vector<std::string> ids;
  for (const auto& e : state.ruleset_store->list_rule_sets())
    if (e.type == "REMOTE" && !e.cached && !e.builtin && e.url) ids.push_back(e.id);
  if (ids.empty()) return;
  bool any = false;
  const bool complete = run_in_batches(
      ids,
      [&](const std::string& id) {
        auto r = update_remote(state, id);
        if (!r) state.ruleset_store->set_status(id, error_status(r.error()));
        return r.ok();
      },
      [&](const std::string&, bool ok) { any = any || ok; });
  // Applied once after the last batch rather than for each set, and only when at least one set
  // arrived and no batch was cut short.
  if (complete && any) connection::apply_config_change(app, state);
}

void auto_update_one(AppHandle* app, AppState& state, const std::string& id) {
  if (update_remote(state, id)) connection::apply_config_change(app, state);
}

RefreshCounts refresh_template_sets(AppState& state, const std::string& template_id) {
  RefreshCounts counts;
  for (const auto& e : state.ruleset_store->list_rule_sets()) {
    // Sets without an address are skipped and appear in neither count. The others are fetched one
    // after another, not in batches.
    if (e.sourceTemplateId != template_id || !e.url) continue;
    auto r = update_remote(state, e.id);
    if (r) {
      ++counts.succeeded;
    } else {
      ++counts.failed;
      state.ruleset_store->set_status(e.id, error_status(r.error()));
    }
  }
  return counts;
}

void spawn_fetch_uncached(AppHandle* app, AppState& state) {
  state.spawn_background([app, &state] { startup_fetch_uncached(app, state); });
}

void spawn_template_set_refresh(AppHandle* app, AppState& state, const std::string& template_id) {
  // template_id is copied because the task may run after the caller's string is gone; state is
  // held by reference and must outlive the task.
  state.spawn_background([app, &state, template_id] {
    if (refresh_template_sets(state, template_id).succeeded > 0) connection::apply_config_change(app, state);
  });
}

bool update_rule_set(AppHandle* app, AppState& state, const std::string& id, const UpdateRuleSetInput& input) {
  RuleSetStore& store = *state.ruleset_store;
  const bool settings_given = input.autoUpdate || input.channel;
  if (input.content) {
    // Given content takes the place of a download. Settings sent along with it are saved even when
    // writing the content fails, but the result is then still false.
    auto written = store.write_local_content(id, *input.content);
    if (settings_given) (void)store.update_settings(id, input.autoUpdate, input.channel);
    if (!written) {
      state.log.warn("[update_rule_set] " + written.error());
      return false;
    }
    connection::apply_config_change(app, state);
    return true;
  }
  if (settings_given) {
    if (!store.update_settings(id, input.autoUpdate, input.channel)) return false;
    connection::apply_config_change(app, state);
    return true;
  }
  // Neither content nor settings means a download now. A failure is kept as the set's status, with
  // "error: " in front.
  auto r = update_remote(state, id);
  if (!r) {
    store.set_status(id, error_status(r.error()));
    return false;
  }
  connection::apply_config_change(app, state);
  return true;
}

bool restore_builtin_rule_set(AppHandle* app, AppState& state, const std::string& id) {
  if (!state.ruleset_store->restore_builtin(id)) return false;
  connection::apply_config_change(app, state);
  return true;
}

util::OJson apply_default_preset(AppHandle* app, AppState& state, const std::string& id) {
  util::Json patch = util::Json::object();
  // These two ids are accepted without a lookup among the stored presets, and the node group, mode
  // and selected node are emptied.
  if (id == "__direct__" || id == "__block__") {
    patch["defaultPresetId"] = id;
    patch["strategyGroup"] = util::Json::array();
    patch["strategyMode"] = nullptr;
    patch["selectedNodeId"] = nullptr;
    patch["currentStrategyId"] = nullptr;
  } else {
    std::optional<OutboundPresetEntry> found;
    for (auto& p : state.ruleset_store->list_presets()) {
      if (p.id == id) {
        found = std::move(p);
        break;
      }
    }
    // An unknown id returns here, before the settings, the store or the kernel has been touched.
    if (!found) {
      util::OJson o = util::OJson::object();
      o["ok"] = false;
      o["warning"] = "预设不存在";
      o["kernel"] = util::OJson{{"reloaded", false}};
      return o;
    }
    patch["defaultPresetId"] = found->id;
    patch["strategyGroup"] = found->nodeIds;
    patch["strategyMode"] = found->mode;
    patch["selectedNodeId"] = found->selectedNodeId ? util::Json(*found->selectedNodeId) : util::Json(nullptr);
    patch["currentStrategyId"] = nullptr;
  }
  (void)state.settings_store->update(patch);
  state.ruleset_store->set_default_preset_id(id);
  // Comes last so that it runs with settings and store already updated. "ok" stays true when the
  // kernel was not reloaded; "reloaded" reports that separately.
  const bool reloaded = connection::apply_config_change(app, state);
  util::OJson o = util::OJson::object();
  o["ok"] = true;
  o["warning"] = nullptr;
  o["kernel"] = util::OJson{{"reloaded", reloaded}};
  return o;
}

void upsert_outbound_preset(AppState& state, const UpsertPresetInput& input) {
  OutboundPresetEntry p;
  p.id = input.id ? *input.id : state.ids().id("preset_");
  p.name = input.name;
  p.mode = input.mode;
  p.nodeIds = input.nodeIds;
  p.selectedNodeId = input.selectedNodeId;
  p.region = input.region;
  p.autoGenerated = input.autoGenerated.value_or(false);
  p.updatedAt = state.now_stamp();
  state.ruleset_store->upsert_preset(std::move(p));
}

bool delete_outbound_preset(AppState& state, const std::string& id) {
  if (!state.ruleset_store->delete_outbound_preset(id)) return false;
  forget_default_presets(state, {id});
  return true;
}

bool prune_preset_nodes(AppState& state, const std::set<std::string>& removed_node_ids) {
  std::vector<std::string> gone;
  const bool changed = state.ruleset_store->prune_preset_nodes(removed_node_ids, &gone);
  forget_default_presets(state, gone);
  return changed;
}

std::size_t generate_region_presets(AppState& state) {
  RegionPools pools;
  // From the list in place, not a copy of it.
  state.node_store->visit_nodes([&](const std::vector<ProxyNode>& nodes) { pools = region_pools(nodes); });
  // Called after visit_nodes has returned, so the presets are not stored from inside the node list
  // callback.
  return set_region_presets(state, std::move(pools));
}

std::size_t set_region_presets(AppState& state, RegionPools pools) {
  std::vector<std::string> gone;
  const std::size_t count = state.ruleset_store->set_region_presets(std::move(pools), state.ids(), &gone);
  forget_default_presets(state, gone);
  return count;
}

}  // namespace zephlin::ruleset_store
