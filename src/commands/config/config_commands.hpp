#pragma once
namespace zephlin::ipc {
class CommandTable;
// "build_config": the single-node test configuration.
void register_config_commands(CommandTable& table);
}  // namespace zephlin::ipc
