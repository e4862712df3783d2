#pragma once
// Rule-set text (a "payload:" list or TYPE,value lines) to the kernel's source rule-set JSON, and the
// counters of rules in a set's text or file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zephlin::ruleset_store {

// {"rules": [ONE rule object], "version": 1}, pretty with two-space indentation. Never fails: text it
// cannot use gives an empty rule object. Ill-formed UTF-8 is read with U+FFFD in its place.
std::string convert_text_ruleset(std::string_view text);

// Why the text is no rule set, naming the first line that is neither blank, a comment, the
// "payload:" head, an entry (a domain, "+.suffix", an address range) nor a "TYPE,value" rule; or
// nothing. A rule of a type the conversion leaves out still counts as a rule.
std::optional<std::string> text_ruleset_problem(std::string_view text);

}  // namespace zephlin::ruleset_store

namespace zephlin::ruleset_store {

// An object with "rules" as an array counts that array's length; other objects and arrays sum their
// members; everything else counts 0.
std::uint64_t count_rules_in_json(const util::Json& value);

// Lines that are not blank once trimmed (Unicode White_Space); comments included.
std::uint64_t count_non_blank_lines(std::string_view text);

// Lines that are not blank and whose trimmed text does not start with "#".
std::uint64_t count_rule_lines(std::string_view text);

}  // namespace zephlin::ruleset_store
