#pragma once
// The field tables of the latency history's records, for code that writes them inside larger records.
#include "core/traffic/latency_history/latency_history.hpp"
#include "util/record.hpp"

namespace zephlin::latency_history {
const util::rec::Table<LatencyDay>& record_table(const LatencyDay*);
const util::rec::Table<LatencyOverview>& record_table(const LatencyOverview*);
}  // namespace zephlin::latency_history
