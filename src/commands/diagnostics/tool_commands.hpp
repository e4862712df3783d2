#pragma once
// The measuring tools: node quality and net tests, the net-test cache, node address resolution, the
// health summary and the leak-test report.

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::diagnostics {
void register_tool_commands(CommandTable& table);
}  // namespace zephlin::commands::diagnostics
