/*
 * Takes snapshots of the node list, either alone or together with the settings and rules, and runs
 * node list changes behind one. A change is planned on a copy of the list, snapshotted, and then
 * swapped in on the condition that the stored list still equals that copy; otherwise the round
 * starts again.
 */
#include "commands/snapshots/snapshots.hpp"

#include <nlohmann/json.hpp>

#include "core/app_state/app_state.hpp"
#include "core/node_store/node_store.hpp"
#include "core/rule_store/rule_store.hpp"
#include "core/snapshot_store/snapshot_store.hpp"
#include "util/log.hpp"

namespace zephlin::snapshots {
namespace {

constexpr int kAttempts = 3;

util::JsonValue settings_copy(AppState& state) { return util::JsonValue(state.settings_store->get()); }
util::JsonValue rules_copy(AppState& state) {
  return util::JsonValue(rule_store::rules_to_value(state.rule_store->list_rules()));
}
// No DNS log is kept yet; its count is 0 until there is one.
constexpr std::uint64_t kDnsLogCount = 0;

util::Result<Snapshot> snapshot_with_body(AppState& state, const std::vector<ProxyNode>& nodes, std::string label,
                                          bool full) {
  SnapshotStore& store = *state.snapshot_store;
  // The push comes first because it yields the id the body is written under. Settings and rules
  // are read for a full snapshot and skipped for a nodes-only one.
  Snapshot s = full ? store.push(nodes.size(), std::move(label), settings_copy(state), rules_copy(state), kDnsLogCount)
                    : store.push_nodes_only(nodes.size(), std::move(label));
  if (auto st = store.write_body(s.id, nodes); !st.ok()) return util::err(st.error());
  return s;
}

}  // namespace

void auto_snapshot(AppState& state, std::string label) {
  if (!snapshot_store::core_snapshot_enabled(state.settings_store->get())) return;
  full_snapshot(state, state.node_store->list_nodes(), std::move(label));
}

Snapshot full_snapshot(AppState& state, const std::vector<ProxyNode>& nodes, std::string label) {
  return state.snapshot_store->push_with_body(nodes, std::move(label), settings_copy(state), rules_copy(state),
                                              kDnsLogCount);
}

// The plan may run up to kAttempts times, each time on a fresh list, so it must not rely on being
// called once. Each round that plans a change also takes its own snapshot: a list that keeps
// changing can leave three before kListBusy is returned.
util::Result<NodeListChanged> change_nodes_after_snapshot(AppState& state, const NodeListPlan& plan) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    NodeListChanged out;
    out.before = state.node_store->list_nodes();
    auto change = plan(out.before);
    // No plan means nothing to do: planned stays false and no snapshot is taken.
    if (!change) return out;
    out.planned = true;
    auto snap = snapshot_with_body(state, out.before, std::move(change->label), change->full);
    if (!snap.ok()) {
      state.log.warn("snapshot before a node list change: " + snap.error());
      return util::err(std::string(kSnapshotFailedPrefix) + snap.error());
    }
    out.snapshot_id = snap->id;
    // A plan that changes nothing still reports its snapshot id. The comparison must precede the
    // move of next below.
    if (change->next == out.before) return out;
    if (auto gone = state.node_store->replace_nodes_if(out.before, std::move(change->next))) {
      out.gone = std::move(*gone);
      return out;
    }
  }
  return util::err(std::string(kListBusy));
}

}  // namespace zephlin::snapshots
