#pragma once
// The routing profile commands: list, switch, install, reset the recommended one.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::profiles {
void register_profile_commands(CommandTable& table);
}  // namespace zephlin::commands::profiles
