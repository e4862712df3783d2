#include "core/cloud/auth/account.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/cloud/auth_service.hpp"
#include "core/cloud/cloud/device_api.hpp"
#include "core/cloud/cloud/server_fn.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "util/log.hpp"
#include "util/text/unicode.hpp"
#include "platform/env.hpp"

namespace zephlin::auth {

using util::Json;

std::string sign_in_device_name(const Account& account, const std::optional<std::string>& name) {
  if (name && !util::text::trim(*name).empty()) return *name;
  return cloud::device_name(account.store.env());
}

namespace {
std::optional<std::string> row_text(const std::optional<Json>& row, const char* key) {
  if (!row || !row->is_object()) return std::nullopt;
  auto it = row->find(key);
  if (it == row->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether the device is bound to the account of this session already. A guest pairing never is.
bool bound_to_same_account(const devices::SyncState& s, const cloud::CloudSession& session) {
  if (!s.paired || s.identity == "guest") return false;
  return !s.email || session.email.empty() || *s.email == session.email;
}
}  // namespace

cloud::CloudResult<devices::SyncState> store_session_and_bind(const Account& account, const cloud::CloudSession& session,
                                                              const std::string& device_name) {
  // The account's id keys every later query: the reply's, confirmed by the token it came with.
  const auto subject = devices::token_subject(session.access_token);
  if (session.user_id.empty() || !subject || *subject != session.user_id)
    return cloud::error("bad_token", "会话令牌异常，请重新登录");
  const devices::SyncState s = devices::current_sync_state(account.store);
  auto& secrets = account.store.secrets();
  if (bound_to_same_account(s, session)) {
    if (auto w = secret_store::set_entry(secrets, devices::kAccessTokenEntry, session.access_token); !w.ok())
      return cloud::error("credential_store", "登录会话无法写入系统凭据库: " + w.error());
    if (!session.refresh_token.empty()) {
      auto w = secret_store::set_entry(secrets, devices::kRefreshTokenEntry, session.refresh_token);
      if (!w.ok()) return cloud::error("credential_store", "登录会话无法写入系统凭据库: " + w.error());
    }
    std::optional<Json> row;
    if (auto r = cloud::rest_request(account.client, session.access_token, session.user_id); r.ok()) row = r.value();
    std::optional<std::string> email = row_text(row, "email");
    if (!email && !session.email.empty()) email = session.email;
    return devices::apply_account_profile(account.store, email, row_text(row, "display_name"), row_text(row, "plan"));
  }
  auto code = cloud::create_account_pair_code(account.client, session.access_token);
  if (!code.ok()) return code.error();
  auto claim = cloud::claim_pairing(account.client, code.value(), device_name, platform::kPlatformName, cloud::kClientVersion,
                                    std::nullopt);
  if (!claim.ok()) return claim.error();
  std::optional<Json> row;
  if (auto r = cloud::rest_request(account.client, session.access_token, session.user_id); r.ok()) row = r.value();
  return devices::apply_account_session(account.store, claim.value(), device_name, session, row);
}

cloud::CloudResult<devices::SyncState> bind_guest(const Account& account, const std::string& guest_token,
                                                  const std::optional<std::string>& recovery_code,
                                                  const std::string& device_name) {
  auto code = cloud::create_pair_code(account.client, guest_token);
  if (!code.ok()) return code.error();
  auto claim = cloud::claim_pairing(account.client, code.value(), device_name, platform::kPlatformName, cloud::kClientVersion,
                                    std::nullopt);
  if (!claim.ok()) return claim.error();
  auto s = devices::store_guest_identity(account.store, claim.value(), device_name, guest_token, recovery_code);
  if (auto overview = cloud::anon_overview(account.client, guest_token); overview.ok())
    devices::apply_anon_overview(account.store, overview.value());  // a failed save is logged by the store
  return s;
}

std::vector<std::string> unpair(const Account& account) {
  if (auto id = devices::current_device_id(account.store)) {
    auto token = secret_store::get_entry(account.store.secrets(), devices::kDeviceTokenEntry);
    auto told = cloud::release_device(account.client, *id, token.ok() ? *token : std::nullopt);
    // The site may be out of reach; the device is let go of here all the same.
    if (!told.ok()) account.store.log().warn("设备解绑未通知云端: " + told.error().message);
  }
  return devices::unpair_device(account.store);
}

std::vector<std::string> sign_out(const Account& account) {
  if (auto token = account.access_token())
    (void)cloud::auth_request(account.client, "/auth/v1/logout", Json::object(), *token);
  return unpair(account);
}

}  // namespace zephlin::auth
