#pragma once
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::strategies {
// The strategy list and its edits, and the two member pickers of kernel groups.
void register_strategy_commands(CommandTable& table);
}  // namespace zephlin::commands::strategies
