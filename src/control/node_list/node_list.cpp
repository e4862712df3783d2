/*
 * Changes the node list in such a way that it can be undone: a snapshot comes first, and a failed
 * one stops the change. Snapshots are made in two steps, the body and its copies written ahead and
 * the record listed afterwards. Planned changes replace the list only if it is still the one the
 * plan saw, and are planned again otherwise. A deletion gathers the list without the node and the
 * edits to everything naming it in one batch, which is committed at the end.
 */
#include "control/node_list/node_list.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/cascade/cascade.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "control/profiles/profiles.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"
#include "core/templates/snapshot_store/snapshot_copies.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/log.hpp"
#include "util/rec.hpp"
#include "util/store_file.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::node_list {
namespace {

// How often a change is planned against a fresh list before the caller is told the list is busy.
constexpr int kAttempts = 3;

util::JsonValue settings_copy(AppState& state) { return util::JsonValue(state.settings_store->get()); }
util::JsonValue rules_copy(AppState& state) {
  return util::JsonValue(util::to_sorted(util::rec::write(state.rule_store->list_rules())));
}
util::JsonValue strategies_copy(AppState& state) {
  return util::JsonValue(util::to_sorted(util::rec::write(state.strategy_store->list())));
}
// No DNS log is kept yet; its count is 0 until there is one.
constexpr std::uint64_t kDnsLogCount = 0;

// The body goes first: a record is listed only once the nodes it names can be brought back.
util::Result<Snapshot> snapshot_with_body(AppState& state, const std::vector<ProxyNode>& nodes, std::string label,
                                          bool full, util::store_file::Batch* change) {
  // A full snapshot carries settings, rules and strategies beside the nodes; the other kind holds
  // the nodes alone.
  SnapshotStore& store = *state.snapshot_store;
  SnapshotAhead ahead = full ? store.write_ahead(store.new_id(), nodes, settings_copy(state), rules_copy(state),
                                                 kDnsLogCount, change)
                             : store.write_nodes_ahead(store.new_id(), nodes, change);
  if (full) ahead.include_strategies(strategies_copy(state));
  // Checked after the last part is added and before listing, so a body that failed to write gets
  // no record.
  if (!ahead.written().ok()) return util::err(ahead.written().error());
  return ahead.list_saved(std::move(label), false, change);
}

}  // namespace


namespace {

// A full snapshot's body and copies, of the given nodes or (none) the list as it is.
SnapshotAhead full_ahead(AppState& state, const std::vector<ProxyNode>* nodes, std::string id,
                         util::store_file::Batch* change = nullptr) {
  // The other stores are read first: none of their locks is taken under the node list's.
  util::JsonValue settings = settings_copy(state);
  util::JsonValue rules = rules_copy(state);
  util::JsonValue strategies = strategies_copy(state);
  SnapshotAhead a;
  // Moves the id, settings and rules out, so it must run only once.
  auto write = [&](const std::vector<ProxyNode>& list) {
    a = state.snapshot_store->write_ahead(std::move(id), list, std::move(settings), std::move(rules), kDnsLogCount,
                                          change);
  };
  // Given nodes are written as they are; otherwise the store's own list is written from inside the
  // visit, without a copy of it.
  if (nodes) write(*nodes);
  else state.node_store->visit_nodes(write);
  a.include_strategies(std::move(strategies));
  return a;
}

}  // namespace

// Succeeds without doing anything when coreSnapshot is off, so success does not prove that a
// snapshot exists.
util::Status auto_snapshot(AppState& state, std::string label) {
  if (!state.settings_store->typed().coreSnapshot) return util::Status::success();
  auto listed = full_ahead(state, nullptr, state.snapshot_store->new_id()).list_saved(std::move(label));
  if (!listed.ok()) return util::err(std::string(kSnapshotFailedPrefix) + listed.error());
  return util::Status::success();
}



// Adds rule sets, presets, subscription sources and templates to what full_ahead writes. The
// result is not listed yet: that step is left to the caller, after checking written().
SnapshotAhead everything_snapshot_ahead(AppState& state, std::string id, util::store_file::Batch* change) {
  snapshot_store::StoreCopies copies;
  copies.rule_sets = state.ruleset_store->list_rule_sets();
  copies.presets = state.ruleset_store->list_presets();
  copies.default_preset_id = state.ruleset_store->default_preset_id();
  copies.sub_sources = state.sub_source_store->list_sources();
  copies.templates = state.template_store->list();
  SnapshotAhead a = full_ahead(state, nullptr, std::move(id), change);
  if (a.written().ok()) (void)a.include_stores(copies);  // a failure stays in written(), which the callers check
  return a;
}

// Returns the Snapshot itself, with no way to pass on a failed save; manual_snapshot is the one
// that reports it.
Snapshot full_snapshot(AppState& state, const std::vector<ProxyNode>& nodes, std::string label) {
  return full_ahead(state, &nodes, state.snapshot_store->new_id()).list(std::move(label));
}

util::Result<Snapshot> manual_snapshot(AppState& state, const std::vector<ProxyNode>& nodes, std::string label) {
  return full_ahead(state, &nodes, state.snapshot_store->new_id()).list_saved(std::move(label), true);
}

// No lock is held between reading the list and replacing it, so another edit can come in between.
// Each attempt therefore reads, plans and snapshots anew, and the plan may be called up to three
// times.
util::Result<NodeListChanged> change_nodes_after_snapshot(AppState& state, const NodeListPlan& plan,
                                                          util::store_file::Batch* batch) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    NodeListChanged out;
    out.before = state.node_store->list_nodes();
    auto change = plan(out.before);
    // The plan wants no change: planned stays false and no snapshot is taken.
    if (!change) return out;
    out.planned = true;
    auto snap = snapshot_with_body(state, out.before, std::move(change->label), change->full, batch);
    if (!snap.ok()) {
      state.log.warn("snapshot before a node list change: " + snap.error());
      return util::err(std::string(kSnapshotFailedPrefix) + snap.error());
    }
    out.snapshot_id = snap->id;
    // A plan that leaves the list equal ends here, with its snapshot listed and the store
    // untouched.
    if (change->next == out.before) return out;
    // Tells apart the two ways the replacement can come back empty: a list that changed meanwhile
    // leaves this a success and leads to the next attempt, while a failed save sets it and ends
    // the loop.
    util::Status saved = util::Status::success();
    if (auto gone = state.node_store->replace_nodes_if(out.before, std::move(change->next), &saved, batch)) {
      out.gone = std::move(*gone);
      return out;
    }
    if (!saved.ok()) return util::err(saved.error());
  }
  return util::err(std::string(kListBusy));
}

// Removes the ids from strategies, presets, the builtin pool, the live selection and the settings.
// A failure midway leaves the earlier edits behind, so the caller has to drop the batch and reload
// the stores, as delete_node does.
util::Status forget_removed_nodes(AppState& st, const std::set<std::string>& ids, util::store_file::Batch* change) {
  if (ids.empty()) return util::Status::success();
  if (auto s = cascade::forget_nodes_in_strategies(st, ids, change); !s.ok()) return s;
  if (auto s = ruleset_ops::prune_preset_nodes(st, ids, change); !s.ok()) return util::err(s.error());
  if (auto s = profiles::drop_from_builtin_pool(st, ids, change); !s.ok()) return s;
  {
    // This is the selection held in memory; the saved selectedNodeId is handled separately below.
    // The inner scope releases its lock before the settings are read.
    auto selected = st.selected_node_id.lock();
    if (*selected && ids.count(**selected)) selected->reset();
  }
  const settings_store::Settings settings = st.settings_store->typed();
  // Starts empty, so settings that name none of the ids are not written at all.
  util::Json patch = settings_store::SettingsPatch().json();
  if (auto selected = settings.selectedNodeId; selected && ids.count(*selected))
    patch = settings_store::SettingsPatch().set(&settings_store::Settings::selectedNodeId, std::nullopt).json();
  const auto& group = settings.strategyGroup;
  if (group && std::any_of(group->ids.begin(), group->ids.end(), [&](const std::string& e) { return ids.count(e) > 0; })) {
    // Only the removed ids go: an item the group does not read as an id stays as it was written.
    util::Json kept = util::Json::array();
    const util::Json stored = st.settings_store->get();
    // Removing {"b"} from ["a", "b", 7] keeps ["a", 7].
    for (const auto& e : stored["strategyGroup"])
      if (!e.is_string() || !ids.count(e.get_ref<const std::string&>())) kept.push_back(e);
    patch["strategyGroup"] = std::move(kept);
  }
  if (!patch.empty())
    if (auto s = st.settings_store->update_json(patch, change); !s.ok()) return util::err(s.error());
  return util::Status::success();
}

// Gives false when there is no such node and true once it is gone; an error means the snapshot,
// the removal or the commit failed.
util::Result<bool> delete_node(AppState& st, const std::string& id) {
  // A delete that removes nothing takes no snapshot: it would push out the restore points kept.
  bool present = false;
  st.node_store->visit_nodes([&](const std::vector<ProxyNode>& nodes) {
    present = std::any_of(nodes.begin(), nodes.end(), [&](const ProxyNode& n) { return n.id == id; });
  });
  if (!present) return false;
  // Taken before the batch opens, so the restore point still contains the node and whatever refers
  // to it.
  if (auto snap = auto_snapshot(st, "删除节点"); !snap.ok()) return util::err(snap.error());
  // The node and what names it go together (its credentials only once the list without it stands).
  util::store_file::Batch change(st.data_dir);
  auto removed = st.node_store->delete_node(id, &change);
  if (!removed.ok()) return util::err(removed.error());
  // Can be false even after the check above, if another edit took the node in the meantime; then
  // there is nothing left to forget.
  if (*removed)
    if (auto s = forget_removed_nodes(st, {id}, &change); !s.ok()) {
      // The change is dropped: every store reads back its file, the list with the node.
      st.reload_stores();
      return util::err("删除节点失败: " + s.error());
    }
  // Journalled, the change stands (the next start puts the rest in place); else no file took it.
  if (auto c = commit_change(st, change, "node " + id + " deletion"); !c.ok()) return util::err("删除节点失败: " + c.error());
  return removed;
}

// Compares by id alone, so "changed" means present in both lists, whether or not the node differs.
// Older {a, b} against newer {b, c, c} gives changed {b}, added {c} and removed {a}.
NodeListDiff diff(const std::vector<ProxyNode>& older, const std::vector<ProxyNode>& newer) {
  std::unordered_set<std::string> old_ids, new_ids;
  for (const auto& n : older) old_ids.insert(n.id);
  for (const auto& n : newer) new_ids.insert(n.id);
  NodeListDiff d;
  std::unordered_set<std::string> seen;
  for (const auto& n : newer) {
    // A repeated id is reported once, at its first place in the list.
    if (!seen.insert(n.id).second) continue;
    (old_ids.count(n.id) ? d.changed : d.added).push_back(n.id);
  }
  // Cleared for reuse: ids met in the newer list must not hide those of the older one.
  seen.clear();
  for (const auto& n : older)
    if (seen.insert(n.id).second && !new_ids.count(n.id)) d.removed.push_back(n.id);
  return d;
}

}  // namespace zephlin::node_list
