/*
 * Sends one bundle request and rebuilds its headers for each redirect hop. The prepare lambda is
 * the one place that attaches credentials; it runs for the first request and again from the
 * redirect callback, comparing the hop's address with the origin of the original one. Redirect
 * stops and transport errors both end up as plain error text.
 */
#include "core/cloud/bundle_sync/bundle_transfer.hpp"

#include "platform/redirects.hpp"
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
  const auto origin = origin_of(request.url);
  // Credentials only to the origin they were given for, and never in the clear; a 303 turns the
  // next request into a GET without the body.
  auto prepare = [&](platform::HttpRequest& req) {
    // Headers left from the previous hop are dropped first, or an Authorization header would
    // travel on to another origin.
    req.headers.clear();
    // Two addresses that do not parse would compare equal as empty optionals; is_https is false
    // for them, so they get no credentials.
    if (origin_of(req.url) == origin && is_https(req.url)) {
      const auto& c = request.credentials;
      // A bearer token wins when a user name is set as well.
      if (c.bearer) req.headers.emplace_back("Authorization", "Bearer " + *c.bearer);
      else if (c.user)
        req.headers.emplace_back("Authorization",
                                 "Basic " + util::text::base64_encode(*c.user + ":" + c.password.value_or("")));
    }
    if (req.method != "GET" && request.content_type) req.headers.emplace_back("Content-Type", *request.content_type);
  };
  platform::HttpRequest req;
  req.method = request.method;
  req.url = request.url;
  req.policy = policy;
  req.max_body_bytes = kMaxBundleBytes;
  req.http1_only = true;
  if (req.method != "GET") req.body = request.body;
  prepare(req);
  auto parsed = util::text::parse_url(request.url);
  std::string host = parsed.ok() ? parsed->host_text() : std::string();
  auto sent = platform::send_following_redirects(
      http, std::move(req), std::move(host), kTransferTimeout, kMaxRedirects,
      [](std::string_view) { return false; },
      [&](platform::HttpRequest& next, int status) {
        // The method has to change before prepare runs, since prepare leaves out Content-Type for
        // a GET.
        if (status == 303) {
          next.method = "GET";
          next.body.clear();
        }
        prepare(next);
      });
  switch (sent.stop) {
    case platform::RedirectStop::none:
      break;
    case platform::RedirectStop::timed_out:
      return util::err("Operation timed out after 30000 milliseconds");
    case platform::RedirectStop::too_many:
      return util::err("Maximum (5) redirects followed");
    case platform::RedirectStop::bad_target:
    case platform::RedirectStop::refused_target:
      return util::err(sent.detail);
  }
  // No redirect stop does not mean success: the request itself may still have failed.
  if (!sent.result.ok()) return util::err(sent.result.error->message);
  // The status is passed on unjudged, so it is for the caller to tell a 200 from a 404.
  return TransferReply{sent.result.response.status, std::move(sent.result.response.body)};
}

}  // namespace zephlin::bundle_sync
