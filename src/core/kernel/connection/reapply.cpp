/*
 * Reduces the outcome of reapply to a bool: `reloaded` alone gives true.
 */
#include "core/kernel/connection/reapply.hpp"

#include "core/kernel/connection/connection.hpp"

namespace zephlin::connection {

bool apply_config_change(AppHandle* app, AppState& state) { return reapply(app, state) == ReapplyOutcome::reloaded; }

}  // namespace zephlin::connection
