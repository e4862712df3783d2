#pragma once
// Reading foreign JSON texts without exceptions and with a nesting limit, so that no later copy,
// write or walk of the value can exhaust the stack.
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace zephlin::subscription_parser::detail {

inline constexpr int kMaxJsonDepth = 128;

// Whether the arrays and objects of a JSON text nest at most `limit` deep (strings are skipped).
bool json_depth_within(std::string_view text, int limit);

// Exactly one JSON value with only white space after it, nested at most kMaxJsonDepth deep.
std::optional<util::Json> read_json(std::string_view text);

}  // namespace zephlin::subscription_parser::detail
