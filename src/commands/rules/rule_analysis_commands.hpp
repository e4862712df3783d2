#pragma once
// The rules screen's read-outs as commands: get_rules, clean_zero_rules and simulate_match.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::rules {

void register_rule_analysis_commands(CommandTable& table);

}  // namespace zephlin::commands::rules
