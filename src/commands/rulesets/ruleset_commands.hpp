#pragma once
// The rule-set and preset commands.
namespace zephlin::ipc {
class CommandTable;
void register_ruleset_commands(CommandTable& table);
}  // namespace zephlin::ipc
