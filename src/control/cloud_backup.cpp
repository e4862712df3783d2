#include "control/cloud_backup.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "control/connection.hpp"
#include "control/rulesets.hpp"
#include "control/backup_bundle/backup_bundle.hpp"
#include "control/node_list/node_list.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"

namespace zephlin::control {

using util::Json;

namespace {

constexpr std::string_view kRestoreNotSaved = "云端恢复未能保存，原有数据未改动: ";

// Every member in the fixed order; the file writes land together at the commit. Fails, changing
// nothing, when the node list could not be saved.
util::Result<std::vector<std::string>> apply_content(AppState& st, backup_bundle::BundleContent& c) {
  std::vector<std::string> errors;
  auto note = [&](const util::Status& s) {
    if (!s.ok()) errors.push_back(s.error());
  };
  // First: a list that cannot be saved leaves every store as it was.
  if (c.nodes)
    if (auto put = st.node_store->replace_all_nodes(std::move(*c.nodes)); !put.ok()) return util::err(put.error());
  if (c.strategies) note(st.strategy_store->replace_all(std::move(*c.strategies)));
  if (c.rules) note(st.rule_store->replace_all(std::move(*c.rules)));
  if (c.rule_sets) note(st.ruleset_store->replace_rule_sets(std::move(*c.rule_sets)));
  if (c.presets) {
    // Deleting the default preset clears the default, even when the bundle brings it back.
    for (const auto& p : st.ruleset_store->list_presets()) (void)st.ruleset_store->delete_outbound_preset(p.id);
    for (auto& p : *c.presets) st.ruleset_store->upsert_preset(std::move(p));
  }
  if (c.default_preset_id) st.ruleset_store->set_default_preset_id(*c.default_preset_id);
  if (c.settings) {
    if (auto s = st.settings_store->update_json_checking_ports(*c.settings); !s.ok()) errors.push_back(s.error());
  }
  if (c.sub_sources) {
    st.sub_source_store->clear_sources();
    for (auto& s : *c.sub_sources) st.sub_source_store->upsert_source(std::move(s));
  }
  if (c.templates)
    for (auto& t : *c.templates) note(st.template_store->upsert(std::move(t)));
  return errors;
}

}  // namespace

util::Result<std::string> parse_bundle(AppHandle* app, AppState& st, const Json& bundle) {
  auto content = backup_bundle::read_bundle(bundle, st.settings_store->get());
  if (!content.ok()) return util::err(content.error());
  backup_bundle::BundleContent& c = content.value();
  const std::string pieces = backup_bundle::summary(c);
  if (!c.dropped_settings.empty()) {
    std::string keys;
    for (const auto& k : c.dropped_settings) keys += (keys.empty() ? "" : ", ") + k;
    st.log.warn("cloud restore: settings kept as they are here: " + keys);
  }
  {
    std::lock_guard edit(st.routing_edits);
    if (st.settings_store->typed().coreSnapshot) {
      // Everything the restore replaces, body first: without it the restore could not be undone.
      SnapshotAhead ahead = node_list::everything_snapshot_ahead(st, st.snapshot_store->new_id());
      if (!ahead.written().ok()) return util::err("快照保存失败，未做任何改动: " + ahead.written().error());
      (void)ahead.list(kRestoreSnapshotLabel);
    }
    util::store_file::Batch change(st.data_dir);
    auto applied = apply_content(st, c);
    if (!applied.ok()) return util::err(std::string(kRestoreNotSaved) + applied.error());
    auto errors = std::move(*applied);
    if (auto s = change.commit(); !s.ok()) {
      if (!change.journalled()) {
        // No file took the restore: the list and the sources read back as they were.
        st.log.warn("cloud restore not saved: " + s.error());
        st.node_store->reload();
        st.sub_source_store->reload();
        return util::err(std::string(kRestoreNotSaved) + s.error());
      }
      errors.push_back(s.error());
    }
    for (const auto& e : errors) st.log.warn("cloud restore: " + e);
  }
  (void)apply_config_change(app, st);
  spawn_fetch_uncached(app, st);
  return pieces;
}

}  // namespace zephlin::control
