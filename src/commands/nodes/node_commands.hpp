#pragma once
// The node commands.
namespace zephlin::ipc {
class CommandTable;
void register_node_commands(CommandTable& table);
}  // namespace zephlin::ipc
