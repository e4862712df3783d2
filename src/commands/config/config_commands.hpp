#pragma once
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::config {
// "build_config": the single-node test configuration; the raw configuration commands.
void register_config_commands(CommandTable& table);
}  // namespace zephlin::commands::config
