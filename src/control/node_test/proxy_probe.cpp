/*
 * Checks a proxy port by connecting to it and speaking the opening of its protocol. The host is
 * resolved, a TCP stream is opened to the first address, and the scheme picks the exchange: a
 * SOCKS5 greeting with optional login, or an HTTP CONNECT. The SOCKS5 path ends once the login is
 * settled and asks for no onward connection, so check_host matters only to HTTP. Failures come
 * back as a status whose text names the step that failed.
 */
#include <memory>

#include "control/node_test/node_test.hpp"
#include "platform/net_probe.hpp"
#include "util/text/base64.hpp"
#include "util/text/utf8.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::node_test {
namespace {
using namespace std::chrono_literals;
// Passed for both time limits of tcp_connect.
constexpr auto kProbeLimit = 3000ms;

std::string why(const platform::ByteStream& s) {
  const std::string e = s.error_text();
  return e.empty() ? "连接已关闭" : e;
}

// Exactly n bytes, or the failure.
util::Result<std::string> read_exact(platform::ByteStream& s, std::size_t n) {
  // A stream may deliver fewer bytes than asked, hence the loop. Each read asks for no more than
  // is still missing, so bytes after the n wanted stay in the stream for the next step.
  std::string out;
  while (out.size() < n) {
    char buf[16];
    const long got = s.read(buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) return util::err(got == 0 ? std::string("连接已关闭") : why(s));
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// The second blank-separated piece of the answer as a status code; 0 when it does not read.
int status_code(std::string_view answer) {
  // For "HTTP/1.1 200 OK" the first piece is "HTTP/1.1" and the second "200", giving 200. An empty
  // answer or a lone "HTTP/1.1" gives 0, which http_connect reports as an unexpected status.
  const std::string text = util::text::utf8_lossy(answer);
  std::size_t i = 0, piece = 0;
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t from = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (from == i) break;
    if (++piece == 2) {
      return util::text::parse_digits<std::uint16_t>(text.substr(from, i - from)).value_or(0);
    }
  }
  return 0;
}

util::Status http_connect(platform::ByteStream& s, const std::optional<std::string>& user,
                          const std::optional<std::string>& password, const std::string& check_host) {
  std::string req = "CONNECT " + check_host + ":80 HTTP/1.1\r\nHost: " + check_host + ":80\r\n";
  // Credentials go out with the first request instead of waiting for a 407. If just one half is
  // given, the other is sent empty: user "a" without a password encodes "a:".
  if (user || password)
    req += "Proxy-Authorization: Basic " + util::text::base64_encode(user.value_or("") + ":" + password.value_or("")) + "\r\n";
  req += "\r\n";
  if (!s.write_all(req)) return util::err("HTTP CONNECT 发送失败: " + why(s));
  char buf[512];
  const long n = s.read(buf, sizeof buf);
  if (n < 0) return util::err("HTTP CONNECT 读取失败: " + why(s));
  const int code = status_code(std::string_view(buf, static_cast<std::size_t>(n)));
  if (code == 407) return util::err("HTTP 代理认证失败：用户名或密码错误");
  if (code >= 200 && code <= 299) return util::Status::success();
  return util::err("HTTP CONNECT 返回异常状态码 " + std::to_string(code));
}

util::Status socks5(platform::ByteStream& s, const std::optional<std::string>& user,
                    const std::optional<std::string>& password) {
  const bool offered = user || password;
  // The explicit lengths are needed because the bytes include a zero, where a plain C string would
  // end. The bytes are the version, the number of methods, then the methods: 0 for no login and 2
  // for user and password, the latter offered only with credentials.
  const std::string greeting = offered ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (!s.write_all(greeting)) return util::err("SOCKS5 握手发送失败: " + why(s));
  auto answer = read_exact(s, 2);
  if (!answer.ok()) return util::err("SOCKS5 握手读取失败: " + answer.error());
  if ((*answer)[0] != '\x05') return util::err("服务端未按 SOCKS5 应答");
  // Unsigned, because a plain char holding 0xFF may be negative and would then never equal 0xFF
  // below, nor index the hex digits correctly.
  const auto method = static_cast<unsigned char>((*answer)[1]);
  if (method == 0x00) return util::Status::success();
  if (method == 0x02) {
    const std::string u = user.value_or(""), p = password.value_or("");
    // Each length travels as a single byte, so 255 is the longest that can be sent.
    if (u.size() > 255 || p.size() > 255) return util::err("凭据过长");
    // The login is a version byte 1, then each text after its length: user "ab" with password "c"
    // gives 1, 2, "ab", 1, "c".
    std::string auth = "\x01";
    auth += static_cast<char>(u.size());
    auth += u;
    auth += static_cast<char>(p.size());
    auth += p;
    if (!s.write_all(auth)) return util::err("SOCKS5 认证发送失败: " + why(s));
    auto verdict = read_exact(s, 2);
    if (!verdict.ok()) return util::err("SOCKS5 认证读取失败: " + verdict.error());
    if ((*verdict)[1] == '\x00') return util::Status::success();
    return util::err("SOCKS5 认证失败：用户名或密码错误");
  }
  if (method == 0xFF)
    return util::err(offered ? "SOCKS5 服务端拒绝所提供的认证方式" : "SOCKS5 服务端要求认证，但未提供凭据");
  static const char* hex = "0123456789abcdef";
  // One digit for each half of the byte, so method 3 reads as 0x03.
  return util::err(std::string("SOCKS5 服务端要求不支持的认证方式 0x") + hex[method >> 4] + hex[method & 15]);
}

}  // namespace

util::Status probe_proxy_port(platform::NetProbe& net, const std::string& scheme, const std::string& host,
                              std::uint16_t port, const std::optional<std::string>& user,
                              const std::optional<std::string>& password, const std::string& check_host) {
  std::string h = host;
  // An IPv6 literal may come in brackets, which the resolver is not given: "[::1]" becomes "::1".
  // The size check leaves a bare "[]" as it is.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto addrs = net.resolve(h, port);
  if (!addrs.ok() || addrs->empty()) return util::err("地址解析失败");
  auto conn = net.tcp_connect(addrs->front(), port, kProbeLimit, kProbeLimit);
  if (!conn.ok()) return util::err("TCP 连接失败: " + conn.error());
  // The stream closes when it goes, whichever way the exchange ends.
  std::unique_ptr<platform::ByteStream> s = std::move(conn).value();
  // Any scheme other than "socks" is spoken to as an HTTP proxy.
  return scheme == "socks" ? socks5(*s, user, password) : http_connect(*s, user, password, check_host);
}

}  // namespace zephlin::node_test
