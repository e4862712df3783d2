#pragma once
// The cloud account's commands: devices, sign-in and sign-out, cloud backups and the update check.
namespace zephlin {
class AppState;
}
namespace zephlin::commands {
class CommandTable;
}
namespace zephlin::commands::cloud {
void register_cloud_commands(CommandTable& table);
// The device's status asked once in the background when the state loaded is paired.
void refresh_on_startup(AppState& state);
}  // namespace zephlin::commands::cloud
