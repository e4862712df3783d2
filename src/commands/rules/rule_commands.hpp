#pragma once
// The rule editing and service-policy commands.
#include <string>

#include "util/json.hpp"

namespace zephlin::ipc {
class CommandTable;
void register_rule_commands(CommandTable& table);
}  // namespace zephlin::ipc

namespace zephlin::service_policies {
// Removes, in place and in order, every element whose "service" is a string equal to `service`.
void remove_by_service(util::Json& list, const std::string& service);
}  // namespace zephlin::service_policies
