#pragma once
// Field tables of the export records.
#include "core/nodes/node_tools/node_export.hpp"
#include "util/record.hpp"

namespace zephlin::node_tools {
const util::rec::Table<ExportNodesInput>& record_table(const ExportNodesInput*);
const util::rec::Table<ExportNodesResult>& record_table(const ExportNodesResult*);
}  // namespace zephlin::node_tools
