#pragma once
// The gate of every cloud backup command: a usable access token and the account's id.
#include <string>

#include "core/cloud/auth/account.hpp"

namespace zephlin::backup {

struct BackupSession {
  std::string access_token;
  std::string user_id;
};

cloud::CloudResult<BackupSession> require_session(const auth::Account& account);

}  // namespace zephlin::backup
