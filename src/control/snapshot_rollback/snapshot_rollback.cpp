/*
 * Brings back a saved snapshot. rollback_snapshot finds the record and its node list, then goes
 * one of two ways: a record that holds copies of the stores goes to roll_back_everything, and one
 * without them replaces just the node list. Either way a snapshot of the present state comes
 * first, the configuration is re-applied afterwards, and the answer compares the node lists before
 * and after.
 */
#include "control/snapshot_rollback/snapshot_rollback.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "control/connection_control/connection_control.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "control/store_restore/store_restore.hpp"
#include "control/node_list/node_list.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rules/rules/route_rules.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/snapshot_store/snapshot_body.hpp"
#include "core/templates/snapshot_store/snapshot_copies.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/file_name.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "control/node_list/node_list_diff.hpp"
#include "util/record_define.hpp"

namespace zephlin::snapshot_rollback {

const util::rec::Table<RollbackDone>& record_table(const RollbackDone*) {
  using R = RollbackDone;
  namespace r = util::rec;
  static const r::Table<R> t{"RollbackDone", {r::required("restored", &R::restored), r::required("diff", &R::diff)}};
  return t;
}

namespace {

using util::Json;
using util::OJson;
using snapshot_store::RecordedStores;

std::string rollback_label(std::uint64_t v) { return "回滚到 v" + std::to_string(v) + " 之前"; }

// The restored count comes from the snapshot's record and not from the size of body; the diff runs
// from the list before the rollback to the restored one.
RollbackDone answer(const Snapshot& record, const std::vector<ProxyNode>& before, const std::vector<ProxyNode>& body) {
  return RollbackDone{record.nodeCount, node_list::diff(before, body)};
}

// What the stores would refuse, found before anything is written: a snapshots.json edited by hand
// must not get half a rollback.
std::optional<std::string> copies_problem(const RecordedStores& c) {
  // Each copy is optional, and one the snapshot does not hold is skipped. The first problem found
  // is returned, with the name of its store in front.
  if (c.settings) {
    for (auto it = c.settings->begin(); it != c.settings->end(); ++it) {
      bool secret = false;
      for (const auto& key : settings_store::SECRET_KEYS) secret = secret || key == it.key();
      if (secret) continue;  // the current value stays
      if (auto p = settings_store::refuse_value(it.key(), *it)) return "settings: " + *p;
      if (auto p = settings_store::wrong_kind(it.key(), *it)) return "settings: " + *p;
    }
    if (auto p = settings_store::check_ports(*c.settings)) return "settings: " + *p;
  }
  // The position counts from 0, so a problem in the second rule reads "rules[1]: ...".
  if (c.rules)
    for (std::size_t i = 0; i < c.rules->size(); ++i)
      if (auto p = rules::rule_problem((*c.rules)[i])) return "rules[" + std::to_string(i) + "]: " + *p;
  // An id that can't serve as a file name is refused here, before any store is written; the
  // templates below get the same test.
  if (c.rule_sets)
    for (const auto& e : *c.rule_sets)
      if (!util::is_safe_file_component(e.id)) return "ruleSets: 规则集 ID 不能用作文件名: " + e.id;
  if (c.templates)
    for (const auto& t : *c.templates)
      if (!util::is_safe_file_component(t.id)) return std::string("templates: ") + template_store::kUnsafeIdPrefix + t.id;
  return std::nullopt;
}

util::Result<RollbackDone> roll_back_everything(AppHandle* app, AppState& st, const Snapshot& record,
                                         std::vector<ProxyNode> body) {
  // Reading and checking the copies comes before the lock: a damaged snapshot ends the call with
  // no store changed and no new snapshot taken.
  auto copies = st.snapshot_store->read_copies(record);
  if (!copies.ok()) return util::err(kDamagedSnapshotCopies + copies.error());
  if (auto p = copies_problem(*copies)) return util::err(kDamagedSnapshotCopies + *p);
  std::vector<ProxyNode> before;
  std::vector<std::string> errors;
  {
    // Held from reading the current nodes until the stores are written, so no edit under the same
    // lock can fall between the snapshot and the restore. It is released before the re-apply.
    std::lock_guard edit(st.routing_edits);
    before = st.node_store->list_nodes();
    // What is there now, whole, so the rollback can itself be undone.
    SnapshotAhead ahead = node_list::everything_snapshot_ahead(st, st.snapshot_store->new_id());
    if (!ahead.written().ok()) return util::err(std::string(node_list::kSnapshotFailedPrefix) + ahead.written().error());
    // Without its record the rollback could not be undone either.
    if (auto listed = ahead.list_saved(rollback_label(record.v)); !listed.ok())
      return util::err(std::string(node_list::kSnapshotFailedPrefix) + listed.error());
    // There are two kinds of failure: an error ends the call without a re-apply, while a success
    // may carry a list of errors. Those are reported only after the re-apply, and then just the
    // first of them.
    auto written = store_restore::write_stores(st, *copies, body);
    if (!written.ok()) return util::err(kRollbackNotSaved + written.error());
    errors = std::move(*written);
  }
  (void)connection_control::apply_config_change(app, st);
  // The restored catalog may name remote sets that were never downloaded; they are fetched in the
  // background, and another re-apply follows if one arrives.
  ruleset_control::spawn_fetch_uncached(app, st);
  if (!errors.empty()) return util::err(kRollbackNotAllSaved + errors.front());
  return answer(record, before, body);
}

}  // namespace

util::Result<RollbackDone> rollback_snapshot(AppHandle* app, AppState& st, const std::string& id) {
  std::optional<Snapshot> record;
  for (Snapshot& s : st.snapshot_store->list())
    if (s.id == id) {
      record = std::move(s);
      break;
    }
  if (!record) return util::err("快照不存在: " + id.substr(0, 64));
  // A snapshot without a body has nothing to restore; saying so beats a restore that did nothing.
  auto found = snapshot_store::find_body(*st.snapshot_store, id);
  if (!found.ok()) return util::err(std::string(kDamagedSnapshotBody) + found.error());
  if (!*found) return util::err(kNoSnapshotBody);
  auto& body = **found;
  if (snapshot_store::holds_stores(*record)) return roll_back_everything(app, st, *record, std::move(body));

  // The callback ignores the current list, since the whole list is replaced. body is not moved
  // into the change, because the answer below still compares against it.
  auto changed = node_list::change_nodes_after_snapshot(st, [&](const std::vector<ProxyNode>&) {
    return std::optional<node_list::NodeListChange>(node_list::NodeListChange{body, rollback_label(record->v), true});
  });
  if (!changed.ok()) return util::err(changed.error());
  connection_control::apply_config_change(app, st);
  return answer(*record, changed->before, body);
}

}  // namespace zephlin::snapshot_rollback

ZEPHLIN_RECORD(zephlin::snapshot_rollback::RollbackDone);
