#pragma once
// The rule editing and service-policy commands.
#include <string>

#include "util/json.hpp"

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::rules {
void register_rule_commands(CommandTable& table);
}  // namespace zephlin::commands::rules

namespace zephlin::commands::rules {
// Removes, in place and in order, every element whose "service" is a string equal to `service`.
void remove_by_service(util::Json& list, const std::string& service);
}  // namespace zephlin::commands::rules
