#pragma once
// The anonymous identity made after the human check: the check's own window on the account site, the
// hand-back of its token, and what follows once a token is at hand.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/auth/account.hpp"
#include "platform/captcha_window.hpp"

namespace zephlin::util {
class Sleeper;
}

namespace zephlin::auth {

// The private address the check's page goes to with its token; it is never requested.
inline constexpr std::string_view kCaptchaMarker = "__zephlin_captcha__";
inline constexpr const char* kCaptchaLabel = "zephlin-captcha";

// Where the check's window may go: the account site (its page, and the hand-back) and the widget's
// origin, both as "scheme://host[:port]".
struct CaptchaOrigins {
  std::string site;
  std::string captcha;
};

struct CaptchaNavigation {
  bool allow = false;      // the page may go there
  bool hand_back = false;  // the account site's own hand-back address: the check is over
  std::optional<std::string> token;  // what it handed back (none: no "token" in its query)
};
// For every navigation of the check's window. An address naming the marker is never loaded, and
// hands back only from the site's origin and the exact path; others go only to the two origins.
CaptchaNavigation captcha_navigation(std::string_view address, const CaptchaOrigins& origins);

// The script that hooks the page's widget so that a solved check navigates to the hand-back address.
std::string captcha_hook_script(std::string_view site_origin);

struct CaptchaCheck {
  platform::CaptchaWindow* window = nullptr;  // none: no desktop to open it on
  util::Sleeper& sleeper;
  CaptchaOrigins origins;
  std::chrono::milliseconds wait_limit{300000};
  std::chrono::milliseconds poll_pause{150};
};
// Opens the check's window and waits for its first word: the token, or none when the user closed
// the window, the hand-back carried no token or the wait ran out. The window is closed either way.
// Errors: "bad url", "无法打开验证窗口: " and why.
util::Result<std::optional<std::string>> captcha_token(const util::Clock& clock, const CaptchaCheck& check);

struct CreatedGuest {
  devices::SyncState state;
  std::string recovery_code;
};
// A new identity for the captcha token, paired to this device.
zephlin::cloud::CloudResult<CreatedGuest> create_guest(const Account& account, const std::string& captcha_token,
                                                       const std::string& device_name);

}  // namespace zephlin::auth
