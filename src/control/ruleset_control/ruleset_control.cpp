/*
 * Carries out rule-set downloads, edits and preset changes and, when they succeed, re-applies the
 * configuration so that they take effect. The work itself lies with ruleset_ops and the stores;
 * the functions here decide whether a re-apply follows. The startup and template fetches re-apply
 * once at the end, not per set, and the spawn functions run them as background tasks. Choosing a
 * default preset touches two stores, so both saves are gathered in one batch and the re-apply
 * waits for its commit.
 */
#include "control/ruleset_control/ruleset_control.hpp"
#include "control/ruleset_control/ruleset_control_record.hpp"

#include <nlohmann/json.hpp>

#include "control/connection_control/connection_control.hpp"
#include "core/rulesets/ruleset_store/rule_set_inputs.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "util/record_define.hpp"
#include "util/store_file.hpp"

namespace zephlin::ruleset_control {

void startup_fetch_uncached(AppHandle* app, AppState& state) {
  std::vector<std::string> ids;
  for (const auto& e : state.ruleset_store->list_rule_sets())
    if (e.type == "REMOTE" && !e.cached && !e.builtin && e.url) ids.push_back(e.id);
  if (ids.empty()) return;
  // The work runs on several threads at once and only returns its result; any is set in the
  // completion callback, which runs after the batch has ended, so it needs no lock.
  bool any = false;
  ruleset_ops::run_in_batches(
      ids,
      [&](const std::string& id) {
        auto r = ruleset_ops::update_remote(state, id);
        if (!r) (void)state.ruleset_store->set_status(id, ruleset_ops::error_status(r.error()));  // logged by the store
        return r.ok();
      },
      [&](const std::string&, bool ok) { any = any || ok; });
  if (any) connection_control::apply_config_change(app, state);
}

void auto_update_one(AppHandle* app, AppState& state, const std::string& id) {
  if (ruleset_ops::update_remote(state, id)) connection_control::apply_config_change(app, state);
}

void spawn_fetch_uncached(AppHandle* app, AppState& state) {
  state.spawn_background([app, &state] { startup_fetch_uncached(app, state); });
}

void spawn_template_set_refresh(AppHandle* app, AppState& state, const std::string& template_id) {
  // template_id is captured by value because the task can outlive the caller's string; state is
  // held by reference and has to outlive the task.
  state.spawn_background([app, &state, template_id] {
    if (ruleset_ops::refresh_template_sets(state, template_id).succeeded > 0) connection_control::apply_config_change(app, state);
  });
}

// What the input carries picks the action: new content is written first and any settings after it,
// settings alone are saved without a download, and neither means the remote set is downloaded now.
// The re-apply comes last, once the steps before it have succeeded.
util::Status update_rule_set(AppHandle* app, AppState& state, const std::string& id, const UpdateRuleSetInput& input) {
  RuleSetStore& store = *state.ruleset_store;
  const bool settings_given = input.autoUpdate || input.channel;
  auto settings_saved = [&]() -> util::Status {
    auto updated = store.update_settings(id, input.autoUpdate, input.channel);
    if (!updated.ok()) return util::err("规则集设置保存失败: " + updated.error());
    if (!*updated) return util::err("规则集设置保存失败: " + id.substr(0, 64));
    return util::Status::success();
  };
  if (input.content) {
    auto written = store.write_local_content(id, *input.content);
    if (!written) {
      state.log.warn("[update_rule_set] " + written.error());
      return util::err("规则集内容写入失败: " + written.error());
    }
    if (settings_given)
      if (auto s = settings_saved(); !s.ok()) return s;
    connection_control::apply_config_change(app, state);
    return util::Status::success();
  }
  if (settings_given) {
    if (auto s = settings_saved(); !s.ok()) return s;
    connection_control::apply_config_change(app, state);
    return util::Status::success();
  }
  auto r = ruleset_ops::update_remote(state, id);
  if (!r) {
    (void)store.set_status(id, ruleset_ops::error_status(r.error()));  // logged by the store
    return util::err(r.error());
  }
  connection_control::apply_config_change(app, state);
  return util::Status::success();
}

bool restore_builtin_rule_set(AppHandle* app, AppState& state, const std::string& id) {
  if (!state.ruleset_store->restore_builtin(id)) return false;
  connection_control::apply_config_change(app, state);
  return true;
}

// The pointer only selects the overload by its type and is not read. The table is a function-local
// static, built on the first call and shared by later ones.
const util::rec::Table<DefaultPresetApplied>& record_table(const DefaultPresetApplied*) {
  using R = DefaultPresetApplied;
  namespace rec = util::rec;
  static const rec::Table<R> t{"DefaultPresetApplied",
                               {rec::required("ok", &R::ok), rec::required("warning", &R::warning),
                                rec::optional("error", &R::error), rec::required("kernel", &R::kernel)}};
  return t;
}

namespace {
DefaultPresetApplied refused_answer_of(const std::string& why) { return DefaultPresetApplied{false, why, why, {}}; }
}  // namespace

DefaultPresetApplied apply_default_preset(AppHandle* app, AppState& state, const std::string& id) {
  using settings_store::Settings;
  settings_store::SettingsPatch patch;
  // These two ids skip the preset lookup and clear the strategy group, its mode, the selected node
  // and the current strategy, so nothing of an earlier preset stays in the settings.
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
    // An unknown id ends here, before the batch exists, so neither store changes; the text goes in
    // warning and error stays empty.
    if (!found) return DefaultPresetApplied{false, "预设不存在", std::nullopt, {}};
    patch.set(&Settings::defaultPresetId, found->id)
        .set(&Settings::strategyGroup, found->nodeIds)
        .set(&Settings::strategyMode, found->mode)
        .set(&Settings::selectedNodeId, found->selectedNodeId)
        .set(&Settings::currentStrategyId, std::nullopt);
  }
  {
    // The settings and the presets' default land together or not at all.
    util::store_file::Batch change(state.data_dir);
    auto settings_saved = state.settings_store->update(patch, &change);
    util::Status saved = settings_saved.ok() ? state.ruleset_store->set_default_preset_id(id, &change)
                                             : util::Status(util::err(settings_saved.error()));
    if (!saved.ok()) {
      // Nothing has been committed yet; the reload drops what the stores may already hold in
      // memory from this change.
      state.reload_stores();
      return refused_answer_of(saved.error());
    }
    if (auto c = commit_change(state, change, "default preset"); !c.ok()) return refused_answer_of(c.error());
  }
  // The apply runs after the block, once the batch is committed and gone. Its result fills only
  // kernel: ok stays true whatever it says.
  return DefaultPresetApplied{true, std::nullopt, std::nullopt, {connection_control::apply_config_change(app, state)}};
}

}  // namespace zephlin::ruleset_control

ZEPHLIN_RECORD(zephlin::ruleset_control::DefaultPresetApplied);
