/*
 * Turns a backup document into store contents and makes the running connection follow them. The
 * bundle is parsed completely, then the snapshot and the store writes run under one routing_edits
 * lock, and the kernel re-apply and rule-set fetch follow once that lock is released. An error
 * return means the flow stopped before the re-apply; success returns the summary text.
 */
#include "control/cloud_backup/cloud_backup.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "control/connection_control/connection_control.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "control/store_restore/store_restore.hpp"
#include "control/backup_bundle/backup_bundle.hpp"
#include "control/node_list/node_list.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"

namespace zephlin::cloud_backup {

using util::Json;

namespace {

// Prefixes a write_stores error only; snapshot failures have their own wording, which shows which
// step stopped.
constexpr std::string_view kRestoreNotSaved = "云端恢复未能保存，原有数据未改动: ";

}  // namespace

util::Result<std::string> parse_bundle(AppHandle* app, AppState& st, const Json& bundle, backup_bundle::Trust trust) {
  auto content = backup_bundle::read_bundle(bundle, st.settings_store->get(), trust);
  if (!content.ok()) return util::err(content.error());
  backup_bundle::BundleContent& c = content.value();
  // Built before write_stores receives the content by non-const access, so the answer describes
  // the bundle as it was read.
  const std::string pieces = backup_bundle::summary(c);
  if (!c.dropped_settings.empty()) {
    std::string keys;
    // The separator precedes every key but the first: "a" and "b" give "a, b".
    for (const auto& k : c.dropped_settings) keys += (keys.empty() ? "" : ", ") + k;
    st.log.warn("cloud restore: settings kept as they are here: " + keys);
  }
  if (!c.dropped_members.empty()) {
    std::string keys;
    for (const auto& k : c.dropped_members) keys += (keys.empty() ? "" : ", ") + k;
    st.log.warn("cloud restore: an old-format backup brings no " + keys);
  }
  {
    std::lock_guard edit(st.routing_edits);
    // With coreSnapshot off, the restore goes ahead without an undo point.
    if (st.settings_store->typed().coreSnapshot) {
      // Everything the restore replaces, body first: without it the restore could not be undone.
      SnapshotAhead ahead = node_list::everything_snapshot_ahead(st, st.snapshot_store->new_id());
      if (!ahead.written().ok()) return util::err("快照保存失败，未做任何改动: " + ahead.written().error());
      // Without its record the restore could not be undone either.
      if (auto listed = ahead.list_saved(kRestoreSnapshotLabel); !listed.ok())
        return util::err("快照保存失败，未做任何改动: " + listed.error());
    }
    // The stores' own refusals are logged; the restore goes on without them.
    if (auto written = store_restore::write_stores(st, c); !written.ok())
      return util::err(std::string(kRestoreNotSaved) + written.error());
  }
  (void)connection_control::apply_config_change(app, st);
  // Runs whatever the re-apply answered: its false also covers being disconnected or an unchanged
  // configuration, and the stores are already written.
  ruleset_control::spawn_fetch_uncached(app, st);
  return pieces;
}

}  // namespace zephlin::cloud_backup
