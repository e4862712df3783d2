#pragma once
namespace zephlin::ipc {
class CommandTable;
void register_state_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_secret_commands(CommandTable& table);
}  // namespace zephlin::ipc
