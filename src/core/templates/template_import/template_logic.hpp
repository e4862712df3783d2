#pragma once
// Clash rule lines as user-rule conditions: plain "TYPE,VALUE[,src]" lines and the logical ones
// ("AND,((…),(…)),POLICY", "OR,…", nested to any depth), the latter spread into alternatives of
// conditions that must all hold, which is what the user rules carry (an OR of AND rules).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/rule_store/user_rule.hpp"
#include "util/result.hpp"

namespace zephlin::template_import {

// One "TYPE,VALUE" of a rule line as a user-rule condition; nothing for a type the kernel has no
// matcher for. src: the line carries the "src" option. GEOIP,LAN is the private-address matcher.
std::optional<RuleCondition> line_condition(const std::string& type_written, std::string value, bool src);

// A sub-rule naming a rule set (GEOIP, GEOSITE, RULE-SET): its upper-case type and value.
struct SetLeaf {
  std::string type;
  std::string value;
};

// A condition of an alternative: a plain condition, or a rule set still to be made.
struct LogicCondition {
  std::optional<RuleCondition> plain;
  std::optional<SetLeaf> set;
};
using Alternative = std::vector<LogicCondition>;

// The alternatives of an AND or OR line (any one of them matches the line; each holds when all its
// conditions hold), or why the line cannot become kernel rules: a NOT inside it, a sub-rule the
// kernel has no matcher for, unbalanced brackets, or more alternatives than a rule list should carry.
util::Result<std::vector<Alternative>> logical_alternatives(std::string_view line);

// A NOT line as the one rule it inverts: conditions that must all ("and") or any ("or") hold.
struct NegatedRule {
  Alternative conditions;
  std::string logic;
};
util::Result<NegatedRule> negated_rule(std::string_view line);

// How many rules a logical line of any of the three kinds becomes, or why it cannot become any.
util::Result<std::size_t> logical_rule_count(std::string_view line);

// The comma-separated fields of a rule line, each trimmed.
std::vector<std::string> rule_line_parts(std::string_view line);

// "AND", "OR" or "NOT" for a logical line, else "".
std::string logical_type(std::string_view line);

}  // namespace zephlin::template_import
