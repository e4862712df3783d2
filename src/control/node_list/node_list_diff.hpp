#pragma once
// The field table of the node list's change, for records that carry it.
#include "control/node_list/node_list.hpp"
#include "util/record.hpp"

namespace zephlin::node_list {
const util::rec::Table<NodeListDiff>& record_table(const NodeListDiff*);
}  // namespace zephlin::node_list
