#pragma once
// Field tables of the user rule records, for code that reads rules inside larger records.
#include "core/rules/rule_store/user_rule.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<RuleCondition>& record_table(const RuleCondition*);
const util::rec::Table<UserRule>& record_table(const UserRule*);
}  // namespace zephlin
