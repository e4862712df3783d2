/*
 * Turns foreign text into a JSON value, or nothing when it nests too deep or is malformed. The
 * depth is counted on the raw text first, so that the parser is not handed a text beyond the
 * limit.
 */
#include "core/subscription_parser/json_read.hpp"

#include <nlohmann/json.hpp>

namespace zephlin::subscription_parser::detail {

bool json_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

std::optional<util::Json> read_json(std::string_view text) {
  if (!json_depth_within(text, kMaxJsonDepth)) return std::nullopt;
  util::Json j = util::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace zephlin::subscription_parser::detail
