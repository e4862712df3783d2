#pragma once
// Field tables of the rule-set operations' answers, for code that writes them.
#include "control/rulesets.hpp"
#include "util/record.hpp"

namespace zephlin::control {
const util::rec::Table<DefaultPresetApplied>& record_table(const DefaultPresetApplied*);
}  // namespace zephlin::control
