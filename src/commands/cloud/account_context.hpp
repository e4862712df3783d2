#pragma once
// The account flows' view of the application state.
#include <string>

#include "core/cloud/auth/account.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::commands::cloud {

// "账号会话: " and the text as a warning of the application log.
void log_session_warning(AppState& state, const std::string& text);
auth::Account account_of(AppState& state);

}  // namespace zephlin::commands::cloud
