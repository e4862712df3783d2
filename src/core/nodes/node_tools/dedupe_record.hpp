/*
 * Declares one overload per deduplication record, picked by the pointer's type alone, so that
 * other code can reach the tables without seeing how they are built.
 */
#pragma once
// Field tables of the deduplication records.
#include "core/nodes/node_tools/dedupe.hpp"
#include "util/record.hpp"

namespace zephlin::node_tools {
const util::rec::Table<DedupeInput>& record_table(const DedupeInput*);
const util::rec::Table<DedupeRow>& record_table(const DedupeRow*);
const util::rec::Table<DedupeRegionGroup>& record_table(const DedupeRegionGroup*);
const util::rec::Table<DedupeReport>& record_table(const DedupeReport*);
}  // namespace zephlin::node_tools
