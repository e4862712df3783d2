/*
 * Checks the nesting of a text before parsing it, then turns the parser's discarded value, its
 * sign of a syntax error, into nullopt.
 */
#include "core/subscriptions/subscription_parser/json_read.hpp"

#include <nlohmann/json.hpp>

#include "util/json_limits.hpp"

namespace zephlin::subscription_parser::detail {

std::optional<util::Json> read_json(std::string_view text) {
  if (util::find_too_deep(text)) return std::nullopt;
  util::Json j = util::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace zephlin::subscription_parser::detail
