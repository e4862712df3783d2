#pragma once
// The routing profile commands: list, switch, install, reset the recommended one.
namespace zephlin::ipc {
class CommandTable;
void register_profile_commands(CommandTable& table);
}  // namespace zephlin::ipc
