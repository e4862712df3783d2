#pragma once
namespace zephlin::ipc {
class CommandTable;
// connect, disconnect, reload_config, the connection views, system proxy, DNS and block inspection.
void register_connection_commands(CommandTable& table);
}  // namespace zephlin::ipc
