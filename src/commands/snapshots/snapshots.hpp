#pragma once
// Snapshots taken around changes of the node list, and the snapshot commands.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_store/proxy_node.hpp"
#include "core/snapshot_store/snapshot.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
namespace ipc {
class CommandTable;
void register_snapshot_commands(CommandTable& table);
}  // namespace ipc
}  // namespace zephlin

namespace zephlin::snapshots {

inline constexpr std::string_view kSnapshotFailedPrefix = "快照保存失败，节点列表未改动: ";
inline constexpr std::string_view kListBusy = "节点列表正在被其他操作修改，请稍后重试";

// A full snapshot with body of the current node list when "coreSnapshot" is on; a body that cannot
// be written is logged and the record stays without one.
void auto_snapshot(AppState& state, std::string label);

// A full snapshot (settings, user rules) of `nodes` with body, whatever "coreSnapshot" says.
Snapshot full_snapshot(AppState& state, const std::vector<ProxyNode>& nodes, std::string label);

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
// changes when the body cannot be written: rolling back must stay possible.
util::Result<NodeListChanged> change_nodes_after_snapshot(AppState& state, const NodeListPlan& plan);

}  // namespace zephlin::snapshots
