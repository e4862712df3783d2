#pragma once
// The anonymous identity made after the human check: the hand-back of the captcha token from the
// check's window, and what follows once a token is at hand.
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/auth/account.hpp"

namespace zephlin::auth {

// The private address the check's page goes to with its token; its marker names it anywhere.
inline constexpr std::string_view kCaptchaMarker = "__zephlin_captcha__";

struct CaptchaNavigation {
  bool stop = false;                 // the navigation is the hand-back: stop it
  std::optional<std::string> token;  // what it handed back (none: no "token" in its query)
};
// For every navigation of the check's window.
CaptchaNavigation captcha_token_from_url(std::string_view address);

struct CreatedGuest {
  devices::SyncState state;
  std::string recovery_code;
};
// A new identity for the captcha token, paired to this device.
zephlin::cloud::CloudResult<CreatedGuest> create_guest(const Account& account, const std::string& captcha_token,
                                                       const std::string& device_name);

}  // namespace zephlin::auth
