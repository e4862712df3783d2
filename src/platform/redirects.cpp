/*
 * Drives an HttpClient along a redirect chain: send, read the location, check the target's host,
 * rewrite the same request and repeat until there is an answer or a reason to stop. A stop leaves
 * result as the last request sent filled it. shared_failure reads result and not stop, so a caller
 * has to look at stop separately.
 */
#include "platform/redirects.hpp"

#include "util/text/url.hpp"

namespace zephlin::platform {

Redirected send_following_redirects(HttpClient& client, HttpRequest request, std::string host,
                                    std::chrono::milliseconds budget, int max_redirects,
                                    const std::function<bool(std::string_view host)>& refused,
                                    const NextHop& next_hop) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  Redirected out;
  out.host = std::move(host);
  for (;; ++out.redirects) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left counts as spent and no request goes out
    // with a zero timeout.
    if (remaining.count() <= 0) {
      out.stop = RedirectStop::timed_out;
      return out;
    }
    request.timeout = remaining;
    request.connect_timeout = remaining;
    out.result = client.send(request);
    const HttpResult& r = out.result;
    const bool head_complete = r.ok() || r.error->kind == HttpErrorKind::too_large;
    if (!head_complete || !is_followed_redirect(r.response.status) || r.response.redirect_url.empty()) return out;
    // With max_redirects 2, a third redirect ends here after three requests, with redirects still
    // 2.
    if (out.redirects == max_redirects) {
      out.stop = RedirectStop::too_many;
      return out;
    }
    auto target = util::text::parse_url(r.response.redirect_url);
    if (!target) {
      out.stop = RedirectStop::bad_target;
      out.detail = "invalid redirect target " + r.response.redirect_url + ": " + target.error();
      return out;
    }
    std::string target_host = target->host_text();
    // Refused before anything is sent to it.
    if (refused(target_host)) {
      out.stop = RedirectStop::refused_target;
      out.detail = std::move(target_host);
      return out;
    }
    request.url = target->href();
    out.host = std::move(target_host);
    // The same request object serves each hop, so a change made by next_hop carries over to later
    // ones.
    if (next_hop) next_hop(request, r.response.status);
  }
}

std::optional<std::string> shared_failure(const Redirected& sent, std::string_view too_large) {
  const HttpResult& r = sent.result;
  if (r.ok()) return std::nullopt;
  const HttpResponse& res = r.response;
  switch (r.error->kind) {
    case HttpErrorKind::too_large:
      // A 404 with an oversized page yields the text for 404; a 200, or status 0, yields
      // too_large.
      if (res.status != 0 && (res.status < 200 || res.status > 299)) return http_status_text(res.status);
      return std::string(too_large);
    case HttpErrorKind::refused_host:
    case HttpErrorKind::refused_address:
      return (sent.redirects == 0 ? "禁止访问内网地址: " : "重定向到内网地址被拒绝: ") + r.error->subject;
    default: return std::nullopt;
  }
}

}  // namespace zephlin::platform
