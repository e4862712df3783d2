#include "util/text/json_string.hpp"

#include <cstdint>
#include <cstring>

namespace zephlin::util::text {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

bool is_plain_json_text(std::string_view t) {
  // Eight bytes at a time: a byte below 0x20 or from 0x80 up, '"' or '\\' marks its word. Most texts
  // of a stored list are such, and short: the last word is read over the one before it, and a text
  // of fewer than eight bytes is padded with a byte that marks nothing.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_byte = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
  auto marked = [&](std::uint64_t w) {
    return ((w & highs) | ((w - 0x20 * ones) & ~w & highs) | zero_byte(w ^ ('"' * ones)) |
            zero_byte(w ^ ('\\' * ones))) != 0;
  };
  if (t.size() < 8) {
    std::uint64_t w = 'a' * ones;
    if (!t.empty()) std::memcpy(&w, t.data(), t.size());
    return !marked(w);
  }
  std::uint64_t w;
  for (std::size_t i = 0; i + 8 < t.size(); i += 8) {
    std::memcpy(&w, t.data() + i, 8);
    if (marked(w)) return false;
  }
  std::memcpy(&w, t.data() + t.size() - 8, 8);
  return !marked(w);
}

}  // namespace zephlin::util::text
