#pragma once
// The raw configuration view and the user's hand-written override, custom-config.json.
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::config {

// The structural problems of an override, in walking order; empty when it may be stored.
std::vector<std::string> check_raw_config(const util::Json& config);

// "get_config_raw", "validate_config_raw", "apply_config_raw", "reset_config_raw".
void register_config_raw_commands(CommandTable& table);
}  // namespace zephlin::commands::config
