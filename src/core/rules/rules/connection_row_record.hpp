#pragma once
// The field table of a connections-view row, for code that writes it inside larger records.
#include "core/rules/rules/rule_set_names.hpp"
#include "util/record.hpp"

namespace zephlin::rules {
const util::rec::Table<ConnectionRow>& record_table(const ConnectionRow*);
}  // namespace zephlin::rules
