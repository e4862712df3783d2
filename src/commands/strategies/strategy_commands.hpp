#pragma once
namespace zephlin::ipc {
class CommandTable;
// The strategy list and its edits, and the two member pickers of kernel groups.
void register_strategy_commands(CommandTable& table);
}  // namespace zephlin::ipc
