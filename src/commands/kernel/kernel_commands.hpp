#pragma once
#include "commands/table/command_table.hpp"

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::kernel {
// Kernel start, stop, restart, status, logs and the core information.
void register_kernel_commands(CommandTable& table);
// restart_as_admin's work once a window asked for it: TUN, what elevation is for, is the daemon's,
// so the daemon is installed (one administrator prompt) or started; the program with its web view
// never runs as root. The answer says which.
Answer daemon_for_tun(AppHandle* app, AppState& st);
}  // namespace zephlin::commands::kernel
