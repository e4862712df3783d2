#pragma once
// The field table of the traffic chart, for code that writes it inside larger records.
#include "core/traffic/traffic/traffic_state.hpp"
#include "util/record.hpp"

namespace zephlin::traffic {
const util::rec::Table<TrafficChart>& record_table(const TrafficChart*);
}  // namespace zephlin::traffic
