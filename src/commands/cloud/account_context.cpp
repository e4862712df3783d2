/*
 * Builds the Account that the sign-in flows work with and sends its warnings to the kernel's log.
 */
#include "commands/cloud/account_context.hpp"

#include "core/aggregate/app_state/app_state.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "util/time_util.hpp"

namespace zephlin::commands::cloud {

void log_session_warning(AppState& state, const std::string& text) {
  state.kernel->push_log_entry(
      kernel_manager::LogEntry{"warn", "账号会话: " + text, time_util::to_rfc3339_utc(state.clock().now())});
}

// The warning callback captures state by reference, so the Account must not outlive the AppState.
auth::Account account_of(AppState& state) {
  return auth::Account{*state.device_store, *state.cloud, state.clock(),
                       [&state](const std::string& text) { log_session_warning(state, text); }};
}

}  // namespace zephlin::commands::cloud
