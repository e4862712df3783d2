#pragma once
// JSON value types of the program. Json objects keep keys byte-sorted (maps);
// OJson keeps insertion order (records, answers).
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zephlin::util {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

OJson to_ordered(const Json& j);
Json to_sorted(const OJson& j);

// Pretty with two-space indentation, no trailing newline; invalid UTF-8 is replaced.
std::string dump_pretty(const Json& j);
std::string dump_pretty(const OJson& j);
std::string dump_compact(const Json& j);
std::string dump_compact(const OJson& j);

// Strict parse of a whole text (no comments, only JSON white space around the value), nested at most
// kMaxNesting levels (util/json_limits.hpp).
Result<Json> parse_json(std::string_view text);

}  // namespace zephlin::util
