#pragma once
// The cloud account's commands: devices, sign-in and sign-out, cloud backups, bundle sync and the
// update check.
namespace zephlin::ipc {
class CommandTable;
void register_cloud_commands(CommandTable& table);
}  // namespace zephlin::ipc
