#pragma once
// The answers of the config commands; their field tables are in config_answers.cpp.
#include <optional>
#include <string>
#include <vector>

#include "util/json_value.hpp"

namespace zephlin::commands::config {

// get_config_raw's: the configuration (the kernel's own document, as it is) and where it came from.
struct ConfigRaw {
  bool ok = true;
  std::optional<util::JsonValue> config;  // null when none could be made
  std::string source;                     // "running", "custom" or "generated"
  std::optional<std::string> error;
};
// validate_config_raw's.
struct ConfigValidation {
  bool ok = true;
  bool valid = false;
  std::vector<std::string> errors;
};

}  // namespace zephlin::commands::config
