#pragma once
// The snapshot commands.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::snapshots {
void register_snapshot_commands(CommandTable& table);
}  // namespace zephlin::commands::snapshots
