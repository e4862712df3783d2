#pragma once
// Field tables of the rules screen's read-outs, for code that writes them.
#include "control/rule_analysis/rule_analysis.hpp"
#include "util/record.hpp"

namespace zephlin::rule_analysis {
const util::rec::Table<RulesOverview>& record_table(const RulesOverview*);
const util::rec::Table<Simulation>& record_table(const Simulation*);
}  // namespace zephlin::rule_analysis
