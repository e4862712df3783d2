#pragma once
// Field tables of the rule-set operations' answers, for code that writes them.
#include "control/ruleset_control/ruleset_control.hpp"
#include "util/record.hpp"

namespace zephlin::ruleset_control {
const util::rec::Table<DefaultPresetApplied>& record_table(const DefaultPresetApplied*);
}  // namespace zephlin::ruleset_control
