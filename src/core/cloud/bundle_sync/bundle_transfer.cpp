#include "core/cloud/bundle_sync/bundle_transfer.hpp"

#include "util/text/base64.hpp"
#include "util/text/url.hpp"

namespace zephlin::bundle_sync {

namespace {
// Scheme, host and port: where credentials were given for.
std::optional<std::string> origin_of(const std::string& url) {
  auto u = util::text::parse_url(url);
  if (!u.ok()) return std::nullopt;
  auto port = u->port_or_default();
  return u->scheme + "://" + u->host_text() + ":" + (port ? std::to_string(*port) : std::string());
}

bool is_https(const std::string& url) {
  auto u = util::text::parse_url(url);
  return u.ok() && u->scheme == "https";
}
}  // namespace

std::optional<std::string> refuse_plain_credentials(const TransferRequest& request) {
  if (request.credentials.any() && !is_https(request.url)) return "凭据只能通过 https 发送，请改用 https 地址";
  return std::nullopt;
}

util::Result<TransferReply> transfer(platform::HttpClient& http, const platform::HostPolicy& policy,
                                     const TransferRequest& request) {
  if (auto refused = refuse_plain_credentials(request)) return util::err(*refused);
  const auto deadline = std::chrono::steady_clock::now() + kTransferTimeout;
  const auto origin = origin_of(request.url);
  std::string method = request.method;
  std::string url = request.url;
  std::string body = request.body;
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return util::err("Operation timed out after 30000 milliseconds");
    platform::HttpRequest req;
    req.method = method;
    req.url = url;
    req.timeout = left;
    req.connect_timeout = left;
    req.policy = policy;
    req.max_body_bytes = kMaxBundleBytes;
    req.http1_only = true;
    // Credentials only to the origin they were given for, and never in the clear.
    if (origin_of(url) == origin && is_https(url)) {
      const auto& c = request.credentials;
      if (c.bearer) req.headers.emplace_back("Authorization", "Bearer " + *c.bearer);
      else if (c.user)
        req.headers.emplace_back("Authorization",
                                 "Basic " + util::text::base64_encode(*c.user + ":" + c.password.value_or("")));
    }
    if (method != "GET") {
      req.body = body;
      if (request.content_type) req.headers.emplace_back("Content-Type", *request.content_type);
    }
    auto res = http.send(req);
    if (!res.ok()) return util::err(res.error->message);
    const int status = res.response.status;
    if (!platform::is_followed_redirect(status) || res.response.redirect_url.empty())
      return TransferReply{status, std::move(res.response.body)};
    if (hop == kMaxRedirects) return util::err("Maximum (5) redirects followed");
    url = res.response.redirect_url;
    if (status == 303) {
      method = "GET";
      body.clear();
    }
  }
}

}  // namespace zephlin::bundle_sync
