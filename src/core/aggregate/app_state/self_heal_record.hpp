#pragma once
// The field table of a self-heal record, for code that writes it inside larger records.
#include "core/aggregate/app_state/app_state.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<SelfHealRecord>& record_table(const SelfHealRecord*);
}  // namespace zephlin
