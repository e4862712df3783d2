#include "core/cloud/auth/browser_sign_in.hpp"

#include <algorithm>

#include "core/cloud/cloud/auth_service.hpp"
#include "util/ids.hpp"
#include "util/sleeper.hpp"
#include "util/text/url.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::auth {

namespace {
// The second white-space separated word of the line.
std::optional<std::string_view> target_of(std::string_view line) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  int word = 0;
  while (i < line.size()) {
    while (i < line.size() && ws(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !ws(line[i])) ++i;
    if (++word == 2) return line.substr(start, i - start);
  }
  return std::nullopt;
}
}  // namespace

std::string read_request_line(platform::ByteStream& connection) {
  constexpr std::size_t kMaxLine = 8192;
  std::string line;
  char buf[1024];
  while (line.size() < kMaxLine) {
    const long n = connection.read(buf, std::min(sizeof buf, kMaxLine - line.size()));
    if (n <= 0) return {};
    const std::size_t from = line.size();
    line.append(buf, static_cast<std::size_t>(n));
    if (auto lf = line.find('\n', from); lf != std::string::npos) {
      // What follows the line (the headers) is read but not wanted.
      line.resize(lf + 1);
      return util::text::is_valid_utf8(line) ? line : std::string();
    }
  }
  return {};
}

std::optional<std::string> callback_param(std::string_view line, std::string_view name) {
  auto target = target_of(line);
  if (!target) return std::nullopt;
  auto q = target->find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target->substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (piece.substr(0, eq) == name) {
      if (eq == std::string_view::npos) return std::nullopt;
      std::string value = util::text::percent_decode(piece.substr(eq + 1));
      return util::text::is_valid_utf8(value) ? value : std::string();
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

std::string loggable_request_line(std::string_view line) {
  auto target = target_of(line);
  if (!target) return std::string(line.substr(0, line.find_first_of("\r\n")));
  std::string_view method = line.substr(0, line.find_first_of(" \t"));
  std::string_view path = target->substr(0, target->find('?'));
  return std::string(method) + " " + std::string(path);
}

std::string login_done_page() {
  const std::string body =
      "<!doctype html><meta charset=\"utf-8\"><title>Zephlin</title>\n"
      "<body style=\"font-family:system-ui;text-align:center;padding:60px\">\n"
      "<h2>登录完成</h2><p>可以关闭此页面，回到 Zephlin。</p></body>";
  return "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + body;
}

cloud::CloudResult<devices::SyncState> google_login(const Account& account, const BrowserSignIn& browser,
                                                    const std::optional<std::string>& name) {
  auto listener = browser.listen();
  if (!listener.ok()) return cloud::error("loopback", "本地回环监听失败: " + listener.error());
  // The state rides in the redirect address, so only the browser this sign-in sent comes back with it.
  std::string state;
  for (char c : browser.ids.uuid())
    if (c != '-') state.push_back(c);
  const std::string redirect =
      "http://127.0.0.1:" + std::to_string((*listener)->port()) + "/oauth?state=" + state;
  const auto pkce = cloud::make_pkce_pair(browser.ids);
  const std::string address = cloud::authorize_url(account.client, "google", redirect, pkce.challenge);
  browser.log("info", "Google SSO: 回环监听已就绪 http://127.0.0.1:" + std::to_string((*listener)->port()) + "/oauth");
  if (auto opened = browser.opener.open_url(address); !opened.ok())
    return cloud::error("browser", "无法打开浏览器: " + opened.error());
  browser.log("info", "Google SSO: 已打开浏览器，等待回跳…");
  const auto deadline = account.clock.now() + browser.wait_limit;
  for (;;) {
    if (account.clock.now() > deadline) {
      browser.log("error", "Google SSO: 等待回跳超时（5 分钟）");
      return cloud::error("timeout", "登录超时，请重试");
    }
    // The whole request line must come within two seconds of the connection.
    auto conn = (*listener)->poll_accept(std::chrono::seconds(2));
    if (!conn) {
      browser.sleeper.sleep(browser.poll_pause);
      continue;
    }
    const std::string line = read_request_line(*conn);
    // The query holds the authorization code: only the path is logged.
    browser.log("info", "Google SSO: 收到回环请求 " + loggable_request_line(line));
    (void)conn->write_all(login_done_page());
    if (callback_param(line, "state") != state) continue;
    if (auto err = callback_param(line, "error")) {
      const std::string description = callback_param(line, "error_description").value_or("");
      browser.log("error", "Google SSO: 回跳携带错误 " + *err + " " + description);
      return cloud::error("oauth", "Google 登录被拒绝: " + *err + " " + description);
    }
    auto code = callback_param(line, "code");
    if (!code) continue;
    browser.log("info", "Google SSO: 已收到授权码，换取会话…");
    conn.reset();
    auto session = cloud::exchange_pkce_code(account.client, *code, pkce.verifier);
    if (!session.ok()) {
      browser.log("error", "Google SSO: PKCE 换会话失败: " + session.error().message);
      return session.error();
    }
    browser.log("info", "Google SSO: 会话已获取，绑定设备…");
    return store_session_and_bind(account, session.value(), sign_in_device_name(account, name));
  }
}

}  // namespace zephlin::auth
