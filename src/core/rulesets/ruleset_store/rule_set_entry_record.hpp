#pragma once
// Field tables of the rule-set and preset records, for code that reads them inside larger records.
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<RuleSetEntry>& record_table(const RuleSetEntry*);
const util::rec::Table<OutboundPresetEntry>& record_table(const OutboundPresetEntry*);
namespace ruleset_store {
struct SrsCount;
const util::rec::Table<SrsCount>& record_table(const SrsCount*);
}  // namespace ruleset_store
}  // namespace zephlin
