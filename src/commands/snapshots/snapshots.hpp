#pragma once
// The snapshot commands.
namespace zephlin::ipc {
class CommandTable;
void register_snapshot_commands(CommandTable& table);
}  // namespace zephlin::ipc
