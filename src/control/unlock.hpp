#pragma once
// Turns the nodes a detection found useful into the strategy "解锁优选" and makes it current.
#include "core/diagnostics/unlock_detector/unlock_job.hpp"
#include "util/json.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::control {

inline constexpr const char* kUnlockStrategyName = "解锁优选";

// {"ok", "applied", "mode", "connected", "kernel": {"reloaded"}[, "error"]}.
util::OJson apply_unlock_result(AppHandle* app, AppState& state, const unlock_detector::ApplyUnlockInput& input);

}  // namespace zephlin::control
