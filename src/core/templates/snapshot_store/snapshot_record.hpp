#pragma once
// The field table of the snapshot record, for records that carry snapshots.
#include "core/templates/snapshot_store/snapshot.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<Snapshot>& record_table(const Snapshot*);
}  // namespace zephlin
