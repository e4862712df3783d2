#pragma once
// The rule-set and preset commands.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::rulesets {
void register_ruleset_commands(CommandTable& table);
}  // namespace zephlin::commands::rulesets
