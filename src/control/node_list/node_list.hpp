#pragma once
// Changes of the node list that span stores: the snapshot taken before, the list put in place, and
// the references to removed nodes pruned after.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/templates/snapshot_store/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {
class AppState;
class SnapshotAhead;
}

namespace zephlin::node_list {

inline constexpr std::string_view kSnapshotFailedPrefix = "快照保存失败，节点列表未改动: ";
inline constexpr std::string_view kListBusy = "节点列表正在被其他操作修改，请稍后重试";

// A full snapshot with body of the current node list when "coreSnapshot" is on; a body that cannot
// be written is logged and the record stays without one.
// Fails, listing nothing, when the snapshot could not be put on disk.
util::Status auto_snapshot(AppState& state, std::string label);

// A full snapshot (settings, user rules) of `nodes` with body, whatever "coreSnapshot" says.
Snapshot full_snapshot(AppState& state, const std::vector<ProxyNode>& nodes, std::string label);
// The same at the user's word: kept apart from automatic snapshots, which never push it out.
// Fails, listing nothing, when its body or the list could not be put on disk.
util::Result<Snapshot> manual_snapshot(AppState& state, const std::vector<ProxyNode>& nodes, std::string label);
// A full snapshot of the current node list, to be listed once the change it comes before is known,
// holding everything a change across the stores may replace: the rule sets, presets with
// their default, sources and templates as well. Not listable (written() an error) when its body or
// their entries cannot be written. Handed a change, its body is part of it.
SnapshotAhead everything_snapshot_ahead(AppState& state, std::string id, util::store_file::Batch* change = nullptr);

struct NodeListChange {
  std::vector<ProxyNode> next;
  std::string label;  // of the snapshot taken before
  bool full = false;  // a full snapshot, else nodes only; both with a body
};
// Sees the current list; none: nothing is to change and no snapshot is taken.
using NodeListPlan = std::function<std::optional<NodeListChange>(const std::vector<ProxyNode>& current)>;

struct NodeListChanged {
  bool planned = false;           // false: the plan asked for nothing
  std::vector<ProxyNode> before;  // the list the plan saw
  std::set<std::string> gone;     // ids no stored node carries any more
  std::string snapshot_id;
};

// Snapshots the list with a body, then puts the plan's list in place in one locked step, provided
// nobody changed the list in between (else plans again from the new list, a few times). Nothing
// changes when the body cannot be written: rolling back must stay possible. Handed a change, the
// snapshot and the list are part of it.
util::Result<NodeListChanged> change_nodes_after_snapshot(AppState& state, const NodeListPlan& plan,
                                                          util::store_file::Batch* change = nullptr);

// Drops the removed ids from the outbound presets, the selected node and the settings
// "selectedNodeId" and "strategyGroup". Call it after the nodes are gone from the store.
// The error: a file that could not be written (the caller's change across stores, of which every save
// is part, is then dropped).
util::Status forget_removed_nodes(AppState& state, const std::set<std::string>& removed_ids,
                                  util::store_file::Batch* change = nullptr);

// The automatic snapshot "删除节点", the deletion, then the clean-up when a node was removed.
// Fails, changing nothing, when the snapshot or the change could not be put on disk.
util::Result<bool> delete_node(AppState& state, const std::string& id);

// Ids by node identity (the id alone), each once, in the order the sides list them. Its field table
// is in node_list/node_list_diff.hpp.
struct NodeListDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> changed;
};
NodeListDiff diff(const std::vector<ProxyNode>& older, const std::vector<ProxyNode>& newer);

}  // namespace zephlin::node_list
