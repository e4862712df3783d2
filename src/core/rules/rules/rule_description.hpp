#pragma once
// Display descriptions of generated route rules and their condition sets. Pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/rules/rules/rule_text.hpp"
#include "util/json.hpp"

namespace zephlin::rules {

// Kernel rule-set tag → display name; template group outbound tag → display name.
using NameTable = std::map<std::string, std::string>;

util::Json describe_rule(const util::Json& rule, std::uint64_t index, const NameTable& rule_set_names,
                         const NameTable& group_names, const HitTable& hits);
void rule_condition_set(const util::Json& rule, std::set<std::string>& set);
std::optional<std::string> condition_value_text(const util::Json& value);

}  // namespace zephlin::rules

namespace zephlin {
std::string rule_description_dash(const util::Json& value);
}
