/*
 * Registers the cloud account's commands by passing one table to each group's own registration
 * function in turn.
 */
#include "commands/cloud/cloud_commands.hpp"

#include "commands/cloud/cloud_commands_parts.hpp"

namespace zephlin::commands::cloud {

void register_cloud_commands(CommandTable& t) {
  register_device_commands(t);
  register_auth_commands(t);
  register_backup_commands(t);
  register_update_commands(t);
}

}  // namespace zephlin::commands::cloud
