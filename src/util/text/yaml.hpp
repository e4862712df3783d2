#pragma once
// YAML (through libyaml) read into the JSON value model, with YAML 1.2 core-schema scalars.
#include <cstddef>
#include <string_view>

#include "util/json.hpp"
#include "util/json_limits.hpp"
#include "util/result.hpp"

namespace zephlin::util::text {

struct YamlOptions {
  // Nested sequences and mappings, aliases counted at full depth: the limit of every reader.
  std::size_t max_depth = kMaxNesting;
  // Aliases copy their anchor's value; these bound what all copies together may add.
  std::size_t max_alias_nodes = 500'000;
  std::size_t max_alias_bytes = 64u << 20;  // text bytes (scalars and keys) inside the copies
  // YamlTree only: a sequence or mapping deeper than max_depth becomes a null node the tree lists as
  // cut (YamlTree::holds_cut), instead of refusing the document; for readers that skip one entry.
  bool cut_too_deep = false;
};

// Exactly one document. Plain scalars resolve as the core schema says: null, ~ and the empty scalar
// are null; true/True/TRUE and false/False/FALSE are booleans; decimal, 0o and 0x integers; decimal
// floats, .inf and .nan; anything else is a string. Quoted and block scalars are strings; the tags
// !!str, !!null, !!bool, !!int and !!float force a type, other tags are ignored. Mapping keys are
// the scalar texts as written; a key that is a sequence or mapping, or appears twice, is an error.
// "<<" is an ordinary key. Errors carry " at line L column C" (1-based) where libyaml knows it.
Result<Json> parse_yaml(std::string_view text, const YamlOptions& options = {});

}  // namespace zephlin::util::text
