#pragma once
// The template commands: list, read (import and preview), activate, apply, delete, roll back.
namespace zephlin::ipc {
class CommandTable;
void register_template_commands(CommandTable& table);
}  // namespace zephlin::ipc
