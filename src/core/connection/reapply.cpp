/*
 * Passes a config change to reapply and counts only ReapplyOutcome::reloaded as success.
 */
#include "core/connection/reapply.hpp"

#include "core/connection/connection.hpp"

namespace zephlin::connection {

bool apply_config_change(ipc::AppHandle* app, AppState& state) { return reapply(app, state) == ReapplyOutcome::reloaded; }

}  // namespace zephlin::connection
