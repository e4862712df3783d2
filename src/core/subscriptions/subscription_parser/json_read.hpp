#pragma once
// Reading foreign JSON texts without exceptions and with the program's nesting limit, so that no
// later copy, write or walk of the value can exhaust the stack.
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace zephlin::subscription_parser::detail {

// Exactly one JSON value with only white space after it, nested at most util::kMaxNesting deep.
std::optional<util::Json> read_json(std::string_view text);

}  // namespace zephlin::subscription_parser::detail
