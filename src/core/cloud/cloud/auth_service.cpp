/*
 * Wraps the account service's sign-in calls and prepares what a browser sign-in needs. The ways to
 * get a session differ only in path and JSON body and share session_of for the reply. For the
 * browser route, make_pkce_pair comes first, its challenge goes into authorize_url, and its
 * verifier is kept for exchange_pkce_code.
 */
#include "core/cloud/cloud/auth_service.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "util/ids.hpp"
#include "util/text/base64.hpp"
#include "util/text/ascii.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::cloud {

using util::Json;

namespace {
CloudResult<CloudSession> session_of(CloudResult<Json> reply) {
  if (!reply.ok()) return reply.error();
  return parse_session(reply.value());
}
}  // namespace

CloudStatus send_otp(const Client& client, const std::string& email) {
  // create_user lets an unknown address sign up through the same code mail. Only success or
  // failure matters here; the reply's body is dropped.
  auto r = auth_request(client, "/auth/v1/otp", Json{{"create_user", true}, {"email", email}}, std::nullopt);
  if (!r.ok()) return r.error();
  return Done{};
}

CloudResult<CloudSession> verify_otp(const Client& client, const std::string& email, const std::string& token) {
  return session_of(auth_request(client, "/auth/v1/verify", Json{{"email", email}, {"token", token}, {"type", "email"}},
                                 std::nullopt));
}

CloudResult<CloudSession> password_sign_in(const Client& client, const std::string& email, const std::string& password) {
  return session_of(auth_request(client, "/auth/v1/token?grant_type=password",
                                 Json{{"email", email}, {"password", password}}, std::nullopt));
}

CloudResult<CloudSession> refresh_session(const Client& client, const std::string& refresh_token) {
  return session_of(auth_request(client, "/auth/v1/token?grant_type=refresh_token",
                                 Json{{"refresh_token", refresh_token}}, std::nullopt));
}

// The verifier has to come from the same pair as the challenge sent to authorize_url, or the
// service rejects the code.
CloudResult<CloudSession> exchange_pkce_code(const Client& client, const std::string& code, const std::string& verifier) {
  return session_of(auth_request(client, "/auth/v1/token?grant_type=pkce",
                                 Json{{"auth_code", code}, {"code_verifier", verifier}}, std::nullopt));
}

// Works byte by byte, so ':' becomes "%3A" and a three-byte character becomes three escapes.
std::string percent_encode_strict(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string authorize_url(const Client& client, std::string_view provider, std::string_view redirect_url,
                          std::string_view code_challenge) {
  // Only the redirect address is escaped; provider and challenge go in as they are. A challenge
  // from s256 is URL-safe base64 without padding and needs no escaping.
  return client.endpoints.backend_base + "/auth/v1/authorize?provider=" + std::string(provider) +
         "&redirect_to=" + percent_encode_strict(redirect_url) + "&code_challenge=" + std::string(code_challenge) +
         "&code_challenge_method=s256";
}

std::string device_name(const platform::EnvLookup& env) {
  std::optional<std::string> v = env("COMPUTERNAME");
  // A name that is not valid UTF-8 counts as unset, so HOSTNAME is tried next. A blank but valid
  // COMPUTERNAME is kept and leads to the default name instead.
  if (v && !util::text::is_valid_utf8(*v)) v.reset();
  if (!v) {
    v = env("HOSTNAME");
    if (v && !util::text::is_valid_utf8(*v)) v.reset();
  }
  if (v && !util::text::trim(*v).empty()) return *v;
  return "Zephlin Client";
}

std::string s256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The 32 digest bytes become 43 characters without padding.
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  return util::text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), n),
                                   util::text::Base64Alphabet::url_safe, false);
}

PkcePair make_pkce_pair(util::IdSource& ids) {
  std::string hex;
  for (int i = 0; i < 2; ++i)
    for (char c : ids.uuid())
      if (c != '-') hex.push_back(util::text::ascii_lower(c));
  PkcePair p;
  // The hex text itself is encoded, not the bytes it stands for: two UUIDs give 64 digits and so
  // 86 characters, within the 43 to 128 that PKCE allows.
  p.verifier = util::text::base64_encode(hex, util::text::Base64Alphabet::url_safe, false);
  // Hashes the encoded verifier, because that is the string the service later receives and hashes
  // for comparison.
  p.challenge = s256(p.verifier);
  return p;
}

}  // namespace zephlin::cloud
