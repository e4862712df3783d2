#pragma once
// The one nesting limit of every JSON and YAML reader and writer of the program, with the checks
// that run before anything walks a value recursively (copies, conversions and dumps all recurse).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zephlin::util {

// Arrays and objects nested this many levels deep are refused: 127 levels read, 128 do not, counted
// over a whole text (a stored file, a call's arguments, a downloaded document).
inline constexpr int kDepthLimit = 128;
inline constexpr int kMaxNesting = kDepthLimit - 1;

// What the record reader has always said on such input; the texts below add the numbers.
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";
// "recursion limit exceeded (arrays and objects nested deeper than 127 levels)"
std::string too_deep_message();

// Levels of arrays and objects in a value (a scalar is 0), without recursion. Counting stops at
// `stop_at`, so a huge value costs no more than its first too deep branch.
int json_depth(const Json& j, int stop_at = kDepthLimit);
int json_depth(const OJson& j, int stop_at = kDepthLimit);

// Whether a value placed `outer_levels` deep inside a stored text keeps that text readable.
inline bool fits_at(const Json& j, int outer_levels) { return outer_levels + json_depth(j) <= kMaxNesting; }
inline bool fits_at(const OJson& j, int outer_levels) { return outer_levels + json_depth(j) <= kMaxNesting; }

// The byte offset of the bracket that opens the `limit`-th level of a JSON text, or none. A byte scan
// that skips strings: it runs before any parser, so no reader ever builds the too deep value.
std::optional<std::size_t> find_too_deep(std::string_view json_text, int limit = kDepthLimit);

// " at line L column C" for a byte offset of a text (lines from 1, columns in bytes from 0).
std::string at_line_column(std::string_view text, std::size_t offset);

}  // namespace zephlin::util
