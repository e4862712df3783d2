/*
 * Builds the program's command table by passing one table through the register functions of the
 * command modules. The work happens on the first call to command_table; later calls return the
 * same finished object by const reference. A new command group needs its header included here and
 * its register call added to the lambda, since nothing in this code discovers groups by itself.
 */
#include "app/command_registry.hpp"

#include "commands/cloud/cloud_commands.hpp"
#include "commands/template_package/bundle_sync_commands.hpp"
#include "commands/connection/connection_commands.hpp"
#include "commands/diagnostics/diagnostics_commands.hpp"
#include "commands/insights/insights_commands.hpp"
#include "commands/kernel/kernel_commands.hpp"
#include "commands/config/config_commands.hpp"
#include "commands/nodes/node_commands.hpp"
#include "commands/profiles/profile_commands.hpp"
#include "commands/rules/rule_commands.hpp"
#include "commands/templates/template_commands.hpp"
#include "commands/template_package/package_commands.hpp"
#include "commands/rulesets/ruleset_commands.hpp"
#include "commands/snapshots/snapshots.hpp"
#include "commands/nodes/node_tool_commands.hpp"
#include "commands/secrets/secret_commands.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/state/state_commands.hpp"
#include "commands/strategies/strategy_commands.hpp"
#include "commands/subscriptions/subscription_commands.hpp"
#include "commands/fonts/fonts.hpp"
#include "commands/window/window_commands.hpp"
#include "commands/automation/automation_commands.hpp"
#include "commands/traffic/traffic_commands.hpp"
#include "commands/unlock/unlock_commands.hpp"
#include "commands/dns/dns_commands.hpp"
#include "commands/tools/system_tools.hpp"
#include "commands/subscriptions/import_report_commands.hpp"

namespace zephlin::app {

// The local static is initialised once, and concurrent first callers wait until that is done. A
// register function must not call command_table itself, because re-entering the initialisation is
// undefined behaviour. The returned reference stays valid until statics are destroyed at program
// exit.
const commands::CommandTable& command_table() {
  // Running a lambda as the initialiser lets the table be filled while it is still mutable and
  // then be const for everyone else. If a register call throws, the static stays uninitialised and
  // the next call starts again with a fresh table.
  static const commands::CommandTable table = [] {
    commands::CommandTable t;
    commands::state::register_state_commands(t);
    commands::settings::register_settings_commands(t);
    commands::secrets::register_secret_commands(t);
    commands::nodes::register_node_commands(t);
    commands::nodes::register_node_tool_commands(t);
    commands::snapshots::register_snapshot_commands(t);
    commands::connection::register_connection_commands(t);
    commands::kernel::register_kernel_commands(t);
    commands::config::register_config_commands(t);
    commands::rules::register_rule_commands(t);
    commands::templates::register_template_commands(t);
    commands::template_package::register_template_package_commands(t);
    commands::profiles::register_profile_commands(t);
    commands::strategies::register_strategy_commands(t);
    commands::rulesets::register_ruleset_commands(t);
    commands::subscriptions::register_subscription_commands(t);
    commands::window::register_window_commands(t);
    commands::fonts::register_font_commands(t);
    commands::cloud::register_cloud_commands(t);
    commands::template_package::register_bundle_sync_commands(t);
    commands::traffic::register_traffic_commands(t);
    commands::automation::register_automation_commands(t);
    commands::insights::register_insights_commands(t);
    commands::diagnostics::register_diagnostics_commands(t);
    commands::unlock::register_unlock_commands(t);
    commands::dns::register_dns_commands(t);
    // The tools namespace has three separate groups, and each needs its own call; leaving one out
    // does not stop the other two from registering.
    commands::tools::register_system_tool_commands(t);
    commands::tools::register_config_tool_commands(t);
    commands::tools::register_route_trace_commands(t);
    commands::subscriptions::register_import_report_commands(t);
    return t;
  }();
  return table;
}

}  // namespace zephlin::app
