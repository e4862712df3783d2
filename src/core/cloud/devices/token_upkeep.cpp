/*
 * Supplies an access token for the account, spending the refresh token only when the stored access
 * token is no longer usable. ensure_access_token looks in the credential store, takes the store's
 * refresh_lock, looks again and only then calls the authentication service. Expiry is judged
 * locally from the token's own claims. New tokens go back to the credential store, where the next
 * call finds them.
 */
#include "core/cloud/devices/token_upkeep.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/cloud/auth_service.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "util/text/base64.hpp"

namespace zephlin::devices {

using util::Json;

// Decodes the part between the first two dots, so "a.b.c" gives "b"; without a second dot,
// everything after the first is taken. The result may be any JSON value, so callers check for an
// object before looking up a claim.
std::optional<Json> decode_jwt_claims(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view middle = token.substr(first + 1);
  if (auto second = middle.find('.'); second != std::string_view::npos) middle = middle.substr(0, second);
  util::text::Base64Options o;
  o.alphabet = util::text::Base64Alphabet::url_safe;
  // JWT parts are base64url without trailing "=".
  o.padding = util::text::Base64Padding::forbidden;
  auto bytes = util::text::base64_decode(middle, o);
  if (!bytes.ok()) return std::nullopt;
  auto parsed = util::parse_json(*bytes);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

bool token_expires_soon(std::string_view token, std::chrono::system_clock::time_point now) {
  auto claims = decode_jwt_claims(token);
  if (!claims || !claims->is_object()) return true;
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer()) return true;
  // A larger value would not fit the signed type read below.
  if (exp->is_number_unsigned() && exp->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return true;
  const std::int64_t e = exp->get<std::int64_t>();
  const std::int64_t n = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // With the 30 second margin and a present time of 1000, an expiry of 1030 counts as expiring and
  // 1031 does not.
  return n + kExpiryMarginSeconds >= e;
}

std::optional<std::string> token_subject(std::string_view token) {
  auto claims = decode_jwt_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

namespace {
// A failed read, a missing entry and an expiring token all give nothing, which sends the caller on
// to a refresh.
std::optional<std::string> usable(platform::SecretBackend& secrets, std::chrono::system_clock::time_point now) {
  auto r = secret_store::get_entry(secrets, kAccessTokenEntry);
  if (r.ok() && *r && !token_expires_soon(**r, now)) return **r;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> ensure_access_token(DeviceStore& store, const cloud::Client& client,
                                               std::chrono::system_clock::time_point now, const SessionWarning& warn) {
  auto& secrets = store.secrets();
  if (auto t = usable(secrets, now)) return t;
  // Held through the network call, so callers that wait here can pick up the new token instead of
  // spending the refresh token again.
  std::lock_guard refreshing(store.refresh_lock);
  // Another caller may have refreshed while this one waited.
  if (auto t = usable(secrets, now)) return t;
  auto stored = secret_store::get_entry(secrets, kRefreshTokenEntry);
  if (!stored.ok()) {
    warn("读取 refresh_token 失败: " + stored.error());
    return std::nullopt;
  }
  if (!*stored) {
    warn("凭据库中没有 refresh_token（未登录过账号会话）");
    return std::nullopt;
  }
  std::string refresh = **stored;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = cloud::refresh_session(client, refresh);
    if (session.ok()) {
      // The new token serves this call all the same; one not kept is fetched again next time, and a
      // refresh token not kept may leave the session unusable after a restart: both are said.
      if (auto w = secret_store::set_entry(secrets, kAccessTokenEntry, session->access_token); !w.ok())
        warn("access_token 未能写入系统凭据库: " + w.error());
      // An empty refresh token in the reply leaves the stored one in place.
      if (!session->refresh_token.empty())
        if (auto w = secret_store::set_entry(secrets, kRefreshTokenEntry, session->refresh_token); !w.ok())
          warn("refresh_token 未能写入系统凭据库: " + w.error());
      return session->access_token;
    }
    warn("refresh_token 换发失败: " + session.error().code + " " + session.error().message);
    if (attempt == 1) break;
    // Only a token replaced in the meantime (a sign-in) is worth a second try.
    auto again = secret_store::get_entry(secrets, kRefreshTokenEntry);
    // apply_account_session writes its tokens without taking refresh_lock, so the entry can change
    // during the request. If it is unchanged, the same token would only be sent again.
    if (!again.ok() || !*again || **again == refresh) break;
    refresh = **again;
  }
  return std::nullopt;
}

}  // namespace zephlin::devices
