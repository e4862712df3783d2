#pragma once

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::connection {
// connect, disconnect, reload_config, the connection views, system proxy, DNS and block inspection.
void register_connection_commands(CommandTable& table);
}  // namespace zephlin::commands::connection
