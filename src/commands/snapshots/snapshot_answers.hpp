#pragma once
// The answers of the snapshot commands; their field tables are in snapshot_answers.cpp.
#include <vector>

#include "core/templates/snapshot_store/snapshot.hpp"

namespace zephlin::commands::snapshots {

struct SnapshotList {
  std::vector<Snapshot> snapshots;
};

}  // namespace zephlin::commands::snapshots
