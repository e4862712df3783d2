#pragma once
// Sign-in and token operations of the authentication service, the browser sign-in address, the PKCE
// pair and the default name of this device.
#include <string>
#include <string_view>
#include <utility>

#include "core/cloud/cloud/transport.hpp"
#include "platform/env.hpp"

namespace zephlin::util {
class IdSource;
}

namespace zephlin::cloud {

CloudStatus send_otp(const Client& client, const std::string& email);
CloudResult<CloudSession> verify_otp(const Client& client, const std::string& email, const std::string& token);
CloudResult<CloudSession> password_sign_in(const Client& client, const std::string& email, const std::string& password);
CloudResult<CloudSession> refresh_session(const Client& client, const std::string& refresh_token);
CloudResult<CloudSession> exchange_pkce_code(const Client& client, const std::string& code, const std::string& verifier);

// The authorize address of the browser sign-in.
std::string authorize_url(const Client& client, std::string_view provider, std::string_view redirect_url,
                          std::string_view code_challenge);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_strict(std::string_view text);

// "COMPUTERNAME", else "HOSTNAME", else "Zephlin Client".
std::string device_name(const platform::EnvLookup& env);

struct PkcePair {
  std::string verifier;   // 86 characters
  std::string challenge;  // 43 characters, S256 of the verifier
};
PkcePair make_pkce_pair(util::IdSource& ids);
// base64url without padding of the SHA-256 digest of text.
std::string s256(std::string_view text);

}  // namespace zephlin::cloud
