#pragma once
namespace zephlin::ipc {
class CommandTable;
// Kernel start, stop, restart, status, logs and the core information.
void register_kernel_commands(CommandTable& table);
}  // namespace zephlin::ipc
