#pragma once
// Field tables of the hit counters, for answers that carry them inside larger records.
#include "core/rules/rule_hits/rule_hit_stats.hpp"
#include "util/record.hpp"

namespace zephlin::rule_hits {
const util::rec::Table<ActionBucket>& record_table(const ActionBucket*);
const util::rec::Table<DailyRuleStats>& record_table(const DailyRuleStats*);
}  // namespace zephlin::rule_hits
