/*
 * Turns the stored login into an access token and account id, or an error saying which kind of
 * sign-in is lacking.
 */
#include "core/cloud/backup/session_gate.hpp"

#include "core/state/secret_store/secret_store.hpp"

namespace zephlin::backup {

cloud::CloudResult<BackupSession> require_session(const auth::Account& account) {
  // Read before access_token() runs, so has_refresh tells what was stored beforehand. It separates
  // an expired login from a device that is only paired or not signed in.
  auto stored = secret_store::get_entry(account.store.secrets(), devices::kRefreshTokenEntry);
  const bool has_refresh = stored.ok() && stored->has_value();
  auto token = account.access_token();
  if (!token) {
    if (has_refresh) return cloud::error("session_expired", "登录会话已过期，请重新登录");
    if (devices::current_sync_state(account.store).paired)
      return cloud::error("not_signed_in", "本设备通过配对码绑定，没有账号登录会话；登录账号后可启用云端备份");
    return cloud::error("not_signed_in", "当前未登录账号，请先登录");
  }
  // Every backup query is keyed by this id: an empty one would match nothing sensible.
  auto sub = devices::token_subject(*token);
  if (!sub || sub->empty()) return cloud::error("bad_token", "会话令牌异常，请重新登录");
  return BackupSession{*token, *sub};
}

}  // namespace zephlin::backup
