#pragma once
// Unlock detection: start a job over the nodes, read its progress, apply what it found.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::unlock {
void register_unlock_commands(CommandTable& table);
}  // namespace zephlin::commands::unlock
