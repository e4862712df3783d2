#pragma once
// A cloud backup's document written back onto the stores: read whole first, the snapshot before it,
// then every member in one all-or-nothing change and the configuration re-applied.
#include <string>

#include "control/backup_bundle/backup_bundle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::cloud_backup {

inline constexpr const char* kRestoreSnapshotLabel = "云端恢复前";

// Takes the snapshot "云端恢复前" of every store it replaces (nodes with a body) when automatic
// snapshots are on, writes the members in their fixed order and answers the summary ("节点 12，
// 策略 8，…"). Nothing is written when a member is malformed or the snapshot cannot be written.
// A bundle of trust service_readable takes only what read_bundle lets such a bundle bring.
util::Result<std::string> parse_bundle(AppHandle* app, AppState& state, const util::Json& bundle,
                                       backup_bundle::Trust trust = backup_bundle::Trust::own);

}  // namespace zephlin::cloud_backup
