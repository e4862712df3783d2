#pragma once
// Rolling the stores back to a listed snapshot.
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::snapshot_rollback {

inline constexpr const char* kNoSnapshotBody = "该快照没有保存节点列表，无法回滚";
inline constexpr const char* kDamagedSnapshotBody = "无法读取该快照保存的节点列表，无法回滚: ";
inline constexpr const char* kDamagedSnapshotCopies = "无法读取该快照保存的配置，无法回滚: ";
inline constexpr const char* kRollbackNotAllSaved = "回滚已执行，但有存储未能保存: ";
inline constexpr const char* kRollbackNotSaved = "回滚未能保存，原有数据未改动: ";

// {"restored": the record's node count, "diff": the node list's change}. An ordinary snapshot
// brings back its node list alone. One that holds the other stores too (the one before a cloud
// restore) brings back every store it records, nodes, settings, rules, strategies, rule sets,
// presets with their default, sources and templates, as one change; stores it does not record stay
// as they are. Either way a full snapshot of what is there is taken first, and the configuration is
// re-applied.
util::Result<util::OJson> rollback_snapshot(AppHandle* app, AppState& state, const std::string& id);

}  // namespace zephlin::snapshot_rollback
