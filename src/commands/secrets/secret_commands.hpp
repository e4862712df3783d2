#pragma once
namespace zephlin::ipc {
class CommandTable;
void register_secret_commands(CommandTable& table);
}  // namespace zephlin::ipc
