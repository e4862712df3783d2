/*
 * Gives SnapshotList its field table, with the snapshot vector under one required key,
 * "snapshots".
 */
#include "commands/snapshots/snapshot_answers.hpp"

#include "core/templates/snapshot_store/snapshot_record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::snapshots {

const util::rec::Table<SnapshotList>& record_table(const SnapshotList*) {
  // Built on the first call and shared afterwards; the pointer argument is never read, its type
  // picks the overload.
  static const util::rec::Table<SnapshotList> t{"SnapshotList",
                                                {util::rec::required("snapshots", &SnapshotList::snapshots)}};
  return t;
}

}  // namespace zephlin::commands::snapshots

ZEPHLIN_RECORD(zephlin::commands::snapshots::SnapshotList);
