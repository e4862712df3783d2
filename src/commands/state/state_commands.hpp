#pragma once
namespace zephlin::ipc {
class CommandTable;
void register_state_commands(CommandTable& table);
}  // namespace zephlin::ipc
