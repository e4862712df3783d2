#pragma once
// Field tables of the node records, for code that reads nodes inside larger records.
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<HysteriaConfig>& record_table(const HysteriaConfig*);
const util::rec::Table<RealityConfig>& record_table(const RealityConfig*);
const util::rec::Table<ProxyNode>& record_table(const ProxyNode*);
}  // namespace zephlin
