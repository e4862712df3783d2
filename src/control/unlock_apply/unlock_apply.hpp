#pragma once
// Turns the nodes a detection found useful into the strategy "解锁优选" and makes it current.
#include <cstdint>
#include <optional>
#include <string>

#include "core/diagnostics/unlock_detector/unlock_job.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::unlock_apply {

inline constexpr const char* kUnlockStrategyName = "解锁优选";

struct KernelReloaded {
  bool reloaded = false;
};
struct UnlockApplied {
  bool ok = false;
  std::uint64_t applied = 0;  // the nodes the strategy holds
  std::string mode;
  bool connected = false;
  KernelReloaded kernel;
  std::optional<std::string> error;
};

UnlockApplied apply_unlock_result(AppHandle* app, AppState& state, const unlock_detector::ApplyUnlockInput& input);

}  // namespace zephlin::unlock_apply
