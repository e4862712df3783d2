#pragma once
// The system and configuration tools: capabilities, ports, the browser, local addresses, process
// memory, the import report, the configuration check and its repair, the route explanation.
#include <functional>
#include <string>

#include "util/json.hpp"

namespace zephlin {
class AppState;
}
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::tools {

void register_system_tool_commands(CommandTable& table);
void register_config_tool_commands(CommandTable& table);
// The route explanation classifies its target with the rule simulation.
void register_route_trace_commands(CommandTable& table);

}  // namespace zephlin::commands::tools
