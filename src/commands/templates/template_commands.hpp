#pragma once
// The template commands: list, read (import and preview), activate, apply, delete, roll back.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::templates {
void register_template_commands(CommandTable& table);
}  // namespace zephlin::commands::templates
