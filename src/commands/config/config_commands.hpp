#pragma once
namespace zephlin::ipc {
class CommandTable;
// "build_config": the single-node test configuration; the raw configuration commands.
void register_config_commands(CommandTable& table);
}  // namespace zephlin::ipc
