/*
 * Measures nesting in a built value or in raw text, and words the refusal and its place. Both
 * measures stop at their limit, and neither recurses, so deep input cannot exhaust the stack here.
 */
#include "util/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>
#include <vector>

namespace zephlin::util {
namespace {

template <class J>
int depth_of(const J& root, int stop_at) {
  if (!root.is_array() && !root.is_object()) return 0;
  // Each entry is a container and its level; children are pushed, never visited by recursion. The
  // first entries stay in place: most values are small, and every node read is measured.
  using Entry = std::pair<const J*, int>;
  std::array<Entry, 32> near;
  std::size_t in_near = 0;
  std::vector<Entry> far;  // the entries above the full near part
  auto push = [&](const J* j, int level) {
    if (in_near < near.size()) near[in_near++] = {j, level};
    else far.emplace_back(j, level);
  };
  push(&root, 1);
  int best = 0;
  // The far part fills only while the near part is full and is emptied first, so an empty near
  // part means that nothing is left in either.
  while (in_near > 0) {
    Entry e;
    if (!far.empty()) {
      e = far.back();
      far.pop_back();
    } else {
      e = near[--in_near];
    }
    auto [j, level] = e;
    if (level > best) best = level;
    // A parent is visited before its children, so with the default limit the result stops at
    // exactly 128.
    if (best >= stop_at) return best;
    for (const J& child : *j)
      if (child.is_array() || child.is_object()) push(&child, level + 1);
  }
  return best;
}

}  // namespace

std::string too_deep_message() {
  return std::string(kTooDeep) + " (arrays and objects nested deeper than " + std::to_string(kMaxNesting) + " levels)";
}

int json_depth(const Json& j, int stop_at) { return depth_of(j, stop_at); }
int json_depth(const OJson& j, int stop_at) { return depth_of(j, stop_at); }

std::optional<std::size_t> find_too_deep(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character too, so the inner quote in "a\"b" does not end the
      // string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // With a limit of 3, "[[[" returns 2, the offset of the third bracket.
        if (++depth >= limit) return i;
        break;
      case ']':
      case '}':
        // Kinds are not matched here, and a stray close cannot push the count below zero, where it
        // would hide later levels.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

std::string at_line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace zephlin::util
