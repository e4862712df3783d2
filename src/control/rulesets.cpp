/*
 * Puts rule-set and preset changes into the stores and then calls apply_config_change, so that the
 * configuration follows them. Downloads go through ruleset_ops, everything else straight to the
 * stores. The two spawn functions hand their work to a background task, while the others work in
 * the caller's thread. Commands answer with a bool or, for the default preset, with a JSON object
 * that also tells whether the kernel reloaded.
 */
#include "control/rulesets.hpp"

#include <nlohmann/json.hpp>

#include "control/connection.hpp"
#include "core/rulesets/ruleset_store/rule_set_inputs.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/state/settings_store/settings_store.hpp"

namespace zephlin::control {

void startup_fetch_uncached(AppHandle* app, AppState& state) {
  std::vector<std::string> ids;
  for (const auto& e : state.ruleset_store->list_rule_sets())
    if (e.type == "REMOTE" && !e.cached && !e.builtin && e.url) ids.push_back(e.id);
  if (ids.empty()) return;
  bool any = false;
  ruleset_ops::run_in_batches(
      ids,
      [&](const std::string& id) {
        auto r = ruleset_ops::update_remote(state, id);
        if (!r) state.ruleset_store->set_status(id, ruleset_ops::error_status(r.error()));
        return r.ok();
      },
      [&](const std::string&, bool ok) { any = any || ok; });
  // One re-apply covers the whole run: with five sets of which two arrive it happens once, and
  // with none it does not happen.
  if (any) apply_config_change(app, state);
}

void auto_update_one(AppHandle* app, AppState& state, const std::string& id) {
  if (ruleset_ops::update_remote(state, id)) apply_config_change(app, state);
}

void spawn_fetch_uncached(AppHandle* app, AppState& state) {
  state.spawn_background([app, &state] { startup_fetch_uncached(app, state); });
}

void spawn_template_set_refresh(AppHandle* app, AppState& state, const std::string& template_id) {
  // The id is copied into the task, as the caller's string may be gone when it runs; app and state
  // must live until it ends.
  state.spawn_background([app, &state, template_id] {
    if (ruleset_ops::refresh_template_sets(state, template_id).succeeded > 0) apply_config_change(app, state);
  });
}

bool update_rule_set(AppHandle* app, AppState& state, const std::string& id, const UpdateRuleSetInput& input) {
  RuleSetStore& store = *state.ruleset_store;
  const bool settings_given = input.autoUpdate || input.channel;
  if (input.content) {
    auto written = store.write_local_content(id, *input.content);
    if (settings_given) (void)store.update_settings(id, input.autoUpdate, input.channel);
    if (!written) {
      state.log.warn("[update_rule_set] " + written.error());
      return false;
    }
    apply_config_change(app, state);
    return true;
  }
  if (settings_given) {
    if (!store.update_settings(id, input.autoUpdate, input.channel)) return false;
    apply_config_change(app, state);
    return true;
  }
  // Reached only when the input has neither content nor settings: the request then means a fresh
  // download. Its failure is kept in the set's status, since the bool answer carries no message.
  auto r = ruleset_ops::update_remote(state, id);
  if (!r) {
    store.set_status(id, ruleset_ops::error_status(r.error()));
    return false;
  }
  apply_config_change(app, state);
  return true;
}

bool restore_builtin_rule_set(AppHandle* app, AppState& state, const std::string& id) {
  if (!state.ruleset_store->restore_builtin(id)) return false;
  apply_config_change(app, state);
  return true;
}

util::OJson apply_default_preset(AppHandle* app, AppState& state, const std::string& id) {
  using settings_store::Settings;
  settings_store::SettingsPatch patch;
  if (id == "__direct__" || id == "__block__") {
    patch.set(&Settings::defaultPresetId, id)
        .set(&Settings::strategyGroup, std::vector<std::string>())
        .set(&Settings::strategyMode, std::nullopt)
        .set(&Settings::selectedNodeId, std::nullopt)
        .set(&Settings::currentStrategyId, std::nullopt);
  } else {
    std::optional<OutboundPresetEntry> found;
    for (auto& p : state.ruleset_store->list_presets()) {
      if (p.id == id) {
        found = std::move(p);
        break;
      }
    }
    // No preset has this id: the answer has ok false and reloaded false, and neither store has
    // been touched.
    if (!found) {
      util::OJson o = util::OJson::object();
      o["ok"] = false;
      o["warning"] = "预设不存在";
      o["kernel"] = util::OJson{{"reloaded", false}};
      return o;
    }
    patch.set(&Settings::defaultPresetId, found->id)
        .set(&Settings::strategyGroup, found->nodeIds)
        .set(&Settings::strategyMode, found->mode)
        .set(&Settings::selectedNodeId, found->selectedNodeId)
        .set(&Settings::currentStrategyId, std::nullopt);
  }
  (void)state.settings_store->update(patch);
  state.ruleset_store->set_default_preset_id(id);
  // Comes after both store updates, so that the configuration is built from the new choice. A
  // false here still leaves ok true: {"ok": true, "warning": null, "kernel": {"reloaded": false}}.
  const bool reloaded = apply_config_change(app, state);
  util::OJson o = util::OJson::object();
  o["ok"] = true;
  o["warning"] = nullptr;
  o["kernel"] = util::OJson{{"reloaded", reloaded}};
  return o;
}

}  // namespace zephlin::control
