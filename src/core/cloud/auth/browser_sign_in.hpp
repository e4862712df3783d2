#pragma once
// Sign-in through the system browser: authorization code with PKCE (S256) and a loopback redirect
// that carries a one-time state, checked when the browser comes back.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/auth/account.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/opener.hpp"

namespace zephlin::util {
class IdSource;
class Sleeper;
}  // namespace zephlin::util

namespace zephlin::auth {

struct BrowserSignIn {
  // A listener on 127.0.0.1 at a port the system picks.
  std::function<util::Result<std::unique_ptr<platform::LoopbackListener>>()> listen;
  platform::Opener& opener;
  util::Sleeper& sleeper;
  util::IdSource& ids;
  // (level, text) lines of the application log.
  std::function<void(const std::string&, const std::string&)> log;
  std::chrono::milliseconds wait_limit{300000};
  std::chrono::milliseconds poll_pause{150};
};

cloud::CloudResult<devices::SyncState> google_login(const Account& account, const BrowserSignIn& browser,
                                                    const std::optional<std::string>& name);

// The browser's request line: the bytes up to and including the first line feed, at most 8 KiB;
// empty when the connection ends, fails or times out first, or the line is not UTF-8.
std::string read_request_line(platform::ByteStream& connection);
// One query parameter of the request line's target, percent-decoded.
std::optional<std::string> callback_param(std::string_view request_line, std::string_view name);
// The request line with its query left out, for the log.
std::string loggable_request_line(std::string_view request_line);
// The whole reply to the browser.
std::string login_done_page();

}  // namespace zephlin::auth
