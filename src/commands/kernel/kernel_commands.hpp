#pragma once
#include "commands/table/command_table.hpp"

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::kernel {
// Kernel start, stop, restart, status, logs and the core information.
void register_kernel_commands(CommandTable& table);
}  // namespace zephlin::commands::kernel
