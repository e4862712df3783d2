#pragma once
// The node commands and the clean-up every node removal ends with.
#include <set>
#include <string>

namespace zephlin {
class AppState;
namespace ipc {
class CommandTable;
// The node commands together with the node tools (export, share, QR code, deduplication).
void register_node_commands(CommandTable& table);
}  // namespace ipc
}  // namespace zephlin

namespace zephlin::nodes {

inline constexpr const char* kLegacyImportId = "legacy";

// Drops the removed ids from the outbound presets, the selected node and the settings
// "selectedNodeId" and "strategyGroup". Call it after the nodes are gone from the store.
void forget_removed_nodes(AppState& state, const std::set<std::string>& removed_ids);

// The automatic snapshot "删除节点", the deletion, then the clean-up when a node was removed.
bool delete_node(AppState& state, const std::string& id);

}  // namespace zephlin::nodes
