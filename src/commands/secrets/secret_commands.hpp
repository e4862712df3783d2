/*
 * Declares the call that adds the secret commands to a command table.
 */
#pragma once
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::secrets {
void register_secret_commands(CommandTable& table);
}  // namespace zephlin::commands::secrets
