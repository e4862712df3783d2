#pragma once
// Configuration re-apply: every edit ends here so that a running kernel gets the new configuration.
namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::connection {
// True only when the kernel was restarted with a changed configuration. A program that is not
// connected has nothing to re-apply.
bool apply_config_change(AppHandle* app, AppState& state);
}  // namespace zephlin::connection
