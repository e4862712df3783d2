/*
 * Declares the call that adds the settings commands to a command table.
 */
#pragma once
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::settings {
void register_settings_commands(CommandTable& table);
}  // namespace zephlin::commands::settings
