#pragma once
// Downloading one subscription: URL checks, the direct / local-proxy attempts, redirects followed one
// at a time with each target checked, and the size cap applied while the body streams in.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "util/result.hpp"

namespace zephlin::subscription_download {

// Providers pick the body format by this token and serve Clash YAML to clients that present
// themselves as Clash-compatible.
inline constexpr std::string_view kSubscriptionUserAgent = "ZephlinClash/0.1.0";
inline constexpr std::string_view kSubscriptionAccept = "text/plain, application/json, application/yaml, */*";
inline constexpr std::chrono::seconds kSubscriptionTimeout{30};  // whole attempt, body included
inline constexpr int kSubscriptionMaxRedirects = 5;
// About 270,000 proxies of a Clash subscription; the body is held whole while it is parsed, so the cap
// bounds the memory of a fetch. A body of exactly this size is accepted.
inline constexpr std::uint64_t kSubscriptionBodyLimit = std::uint64_t{64} << 20;

struct FetchedSubscription {
  std::string body;         // UTF-8, ill-formed bytes replaced by U+FFFD
  std::string plan_header;  // "subscription-userinfo", or empty when absent or not visible ASCII
};

struct FetchAttempt {
  bool via_local_proxy = false;
  std::uint16_t port = 0;  // the local proxy's port when via_local_proxy
};

// The attempts for a channel: "proxy" (compared byte for byte) only through the local proxy, and
// only while connected; anything else direct first, then through the local proxy while connected.
std::vector<FetchAttempt> fetch_attempts(std::string_view channel, bool connected, std::uint16_t port);

// "http://127.0.0.1:{port}".
std::string local_proxy_url(std::uint16_t port);

// Local or private host text: localhost, 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, 0.0.0.0,
// 255.255.255.255, ::, ::1, fc00::/7 and names ending in .local, .internal or .localhost.
bool is_private_host(std::string_view host);

// The host test of a download's URL and of every redirect target: the private-host list above, with
// loopback let through when the policy allows it (tests). What else the policy refuses (mapped and
// other non-public address forms, resolved addresses) the client refuses when asked to connect.
bool refused_download_host(std::string_view host, const platform::HostPolicy& policy);

// Downloads the subscription at url. Blocks for up to 30 s per attempt; never call it on a thread that
// drives asynchronous tasks. The policy decides which addresses connections may reach (also after DNS);
// tests pass HostPolicy::allow_loopback_for_tests() to let loopback hosts through.
util::Result<FetchedSubscription> fetch(platform::HttpClient& client, std::string_view url, std::string_view channel,
                                        bool connected, std::uint16_t port,
                                        const platform::HostPolicy& policy = platform::HostPolicy::public_only());

}  // namespace zephlin::subscription_download
