#pragma once
// The report of the last import, as the front end shows it.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::subscriptions {
void register_import_report_commands(CommandTable& table);
}  // namespace zephlin::commands::subscriptions
