/*
 * Downloads a subscription by trying one or two routes in turn and returns its body with the
 * provider's plan header. fetch checks the URL and its host, fetch_attempts lists the routes, and
 * run_attempt carries out one of them, turning a failure into a message. The same host test is
 * applied to the first URL, to redirect targets and to the host the chain ended on. Nothing is
 * kept from one attempt to the next except the last error text.
 */
#include "core/subscriptions/subscription_download/download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "platform/redirects.hpp"
#include "util/text/unicode.hpp"
#include "util/text/url.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::subscription_download {

namespace {

constexpr std::string_view kTooLarge = "订阅内容超过 64 MB 限制";

bool private_v4(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 ||
         (a >> 16) == 0xA9FE || a == 0 || a == 0xFFFFFFFF;
}

std::string plan_header_of(const platform::HttpHeaders& headers) {
  auto value = headers.get("subscription-userinfo");
  if (!value) return {};
  // A single control or non-ASCII byte drops the whole header. The unsigned type matters: bytes
  // from 128 up compare as above 126 instead of as negative numbers.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return {};
  return *value;
}

// One attempt: its own 30 s budget, redirects followed here one by one.
util::Result<FetchedSubscription> run_attempt(platform::HttpClient& client, const util::text::Url& start,
                                              const FetchAttempt& attempt, const platform::HostPolicy& policy) {
  platform::HttpRequest req;
  req.url = start.href();
  req.headers = {{"Accept", std::string(kSubscriptionAccept)}};
  req.user_agent = std::string(kSubscriptionUserAgent);
  req.max_body_bytes = kSubscriptionBodyLimit;
  req.policy = policy;
  if (attempt.via_local_proxy) req.proxy = local_proxy_url(attempt.port);
  const platform::Redirected sent = platform::send_following_redirects(
      client, std::move(req), start.host_text(), std::chrono::duration_cast<std::chrono::milliseconds>(kSubscriptionTimeout),
      kSubscriptionMaxRedirects, [&](std::string_view h) { return refused_download_host(h, policy); });
  // A redirect chain that was cut short returns here with its own message; only one that ended
  // normally goes on to the transport error and the status.
  switch (sent.stop) {
    case platform::RedirectStop::none: break;
    case platform::RedirectStop::timed_out:
      return util::err("Operation timed out after " +
                       std::to_string(std::chrono::milliseconds(kSubscriptionTimeout).count()) + " milliseconds");
    case platform::RedirectStop::too_many:
      return util::err("Maximum (" + std::to_string(kSubscriptionMaxRedirects) + ") redirects followed");
    case platform::RedirectStop::bad_target: return util::err(sent.detail);
    case platform::RedirectStop::refused_target: return util::err("重定向到内网地址被拒绝: " + sent.detail);
  }
  const platform::HttpResult& r = sent.result;
  const platform::HttpResponse& res = r.response;
  if (!r.ok()) {
    if (auto why = platform::shared_failure(sent, kTooLarge)) return util::err(*why);
    return util::err(r.error->message);
  }
  if (res.status < 200 || res.status > 299) return util::err(platform::http_status_text(res.status));
  if (refused_download_host(sent.host, policy)) return util::err("重定向到内网地址被拒绝: " + sent.host);

  FetchedSubscription out;
  out.plan_header = plan_header_of(res.headers);
  out.body = util::text::utf8_lossy(res.body);
  // The cap is checked again because decoding can grow the text: U+FFFD takes three bytes, so 30
  // MB of lone 0xFF bytes become 90 MB.
  if (out.body.size() > kSubscriptionBodyLimit) return util::err(std::string(kTooLarge));
  return out;
}

}  // namespace

// The list is empty only for "proxy" while disconnected, which fetch reports as an error.
std::vector<FetchAttempt> fetch_attempts(std::string_view channel, bool connected, std::uint16_t port) {
  const FetchAttempt direct{false, 0};
  const FetchAttempt proxied{true, port};
  if (channel == "proxy") return connected ? std::vector{proxied} : std::vector<FetchAttempt>{};
  return connected ? std::vector{direct, proxied} : std::vector{direct};
}

std::string local_proxy_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

bool is_private_host(std::string_view host_text) {
  const std::string host = util::text::to_lower(util::text::trim(host_text));
  if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]") return true;

  in_addr v4{};
  // An IPv4 literal is decided here, public or not. ntohl gives private_v4 the byte order its
  // shifts need.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return private_v4(ntohl(v4.s_addr));

  std::string bare = host;
  // inet_pton takes no brackets, yet a URL writes an IPv6 host in them. The size test keeps front
  // and back off an empty string.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    static const unsigned char zero[16] = {};
    const unsigned char* b = v6.s6_addr;
    if (std::memcmp(b, zero, 16) == 0) return true;                     // ::
    if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return true;       // ::1
    // The mask clears the lowest bit, so first bytes 0xFC and 0xFD both match.
    return (b[0] & 0xFE) == 0xFC;                                       // fc00::/7
  }
  return host.ends_with(".local") || host.ends_with(".internal") || host.ends_with(".localhost");
}

bool refused_download_host(std::string_view host, const platform::HostPolicy& policy) {
  // Loopback has to be let through first, as is_private_host would refuse it whatever the policy
  // says.
  if (policy.permits_loopback() && platform::is_loopback_host_text(host)) return false;
  return is_private_host(host);
}

util::Result<FetchedSubscription> fetch(platform::HttpClient& client, std::string_view url_text, std::string_view channel,
                                        bool connected, std::uint16_t port, const platform::HostPolicy& policy) {
  auto url = util::text::parse_url(url_text);
  if (!url) return util::err("无效的 URL: " + url.error());
  if (url->scheme != "http" && url->scheme != "https")
    return util::err("不支持的协议: " + url->scheme + "，仅允许 http/https");
  const std::string host = url->host_text();
  if (refused_download_host(host, policy)) return util::err("禁止访问内网地址: " + host);

  const std::vector<FetchAttempt> attempts = fetch_attempts(channel, connected, port);
  if (attempts.empty()) return util::err("未连接，代理通道不可用");

  std::string failure;
  // The first success ends the loop, and a later failure replaces an earlier one, so the caller
  // sees only the last route's error. A status such as 404 is a failure too and leads to the next
  // attempt. The empty check above guarantees at least one round.
  for (const FetchAttempt& attempt : attempts) {
    auto r = run_attempt(client, *url, attempt, policy);
    if (r) return r;
    failure = r.error();
  }
  return util::err(failure);
}

}  // namespace zephlin::subscription_download
