#include "app/command_registry.hpp"

#include "commands/connection/connection_commands.hpp"
#include "commands/insights/insights_commands.hpp"
#include "commands/kernel/kernel_commands.hpp"
#include "commands/config/config_commands.hpp"
#include "commands/nodes/node_commands.hpp"
#include "commands/profiles/profile_commands.hpp"
#include "commands/rules/rule_commands.hpp"
#include "commands/templates/template_commands.hpp"
#include "commands/tools_extra/template_package.hpp"
#include "commands/rulesets/ruleset_commands.hpp"
#include "commands/snapshots/snapshots.hpp"
#include "commands/tools_extra/node_tool_commands.hpp"
#include "commands/secrets/secret_commands.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/state/state_commands.hpp"
#include "commands/strategies/strategy_commands.hpp"
#include "commands/subscriptions/subscription_commands.hpp"
#include "commands/traffic/traffic_commands.hpp"

namespace zephlin::app {

const ipc::CommandTable& command_table() {
  static const ipc::CommandTable table = [] {
    ipc::CommandTable t;
    ipc::register_state_commands(t);
    ipc::register_settings_commands(t);
    ipc::register_secret_commands(t);
    ipc::register_node_commands(t);
    ipc::register_node_tool_commands(t);
    ipc::register_snapshot_commands(t);
    ipc::register_connection_commands(t);
    ipc::register_kernel_commands(t);
    ipc::register_config_commands(t);
    ipc::register_rule_commands(t);
    ipc::register_template_commands(t);
    ipc::register_template_package_commands(t);
    ipc::register_profile_commands(t);
    ipc::register_strategy_commands(t);
    ipc::register_ruleset_commands(t);
    ipc::register_subscription_commands(t);
    ipc::register_traffic_commands(t);
    ipc::register_insights_commands(t);
    return t;
  }();
  return table;
}

}  // namespace zephlin::app
