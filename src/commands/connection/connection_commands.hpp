#pragma once
#include "core/kernel/connection/connection.hpp"

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::connection {
// connect, disconnect, reload_config, the connection views, system proxy, DNS and block inspection.
void register_connection_commands(CommandTable& table);
// The kernel configuration generator that connect and re-apply use.
zephlin::connection::ConfigGenerator connection_config_generator();
// The configuration a connect would generate now, for the views that read it; warnings are not logged.
util::Result<util::Json> generate_current_config(AppState& state);
}  // namespace zephlin::commands::connection
