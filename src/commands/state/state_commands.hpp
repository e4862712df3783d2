/*
 * Declares the call that adds the state commands to a command table.
 */
#pragma once
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::state {
void register_state_commands(CommandTable& table);
}  // namespace zephlin::commands::state
