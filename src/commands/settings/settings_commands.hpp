#pragma once
namespace zephlin::ipc {
class CommandTable;
void register_settings_commands(CommandTable& table);
}  // namespace zephlin::ipc
