#pragma once
// The cloud account's commands: devices, sign-in and sign-out, cloud backups and the update check.
namespace zephlin::commands {
class CommandTable;
}
namespace zephlin::commands::cloud {
void register_cloud_commands(CommandTable& table);
}  // namespace zephlin::commands::cloud
