#pragma once
// Field tables of the connect-input records, for records that carry them (the connect input itself).
#include "core/nodes/connect_input/node_config.hpp"
#include "util/record.hpp"

namespace zephlin::connect_input {
const util::rec::Table<RealityConfig>& record_table(const RealityConfig*);
const util::rec::Table<NodeConfig>& record_table(const NodeConfig*);
const util::rec::Table<Settings>& record_table(const Settings*);
}  // namespace zephlin::connect_input
