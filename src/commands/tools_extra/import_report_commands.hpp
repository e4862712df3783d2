#pragma once
// The report of the last import, as the front end shows it.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::tools_extra {
void register_import_report_commands(CommandTable& table);
}  // namespace zephlin::commands::tools_extra
