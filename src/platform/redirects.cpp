#include "platform/redirects.hpp"

#include "util/text/url.hpp"

namespace zephlin::platform {

Redirected send_following_redirects(HttpClient& client, HttpRequest request, std::string host,
                                    std::chrono::steady_clock::time_point deadline, int max_redirects,
                                    const std::function<bool(std::string_view host)>& refused) {
  Redirected out;
  out.host = std::move(host);
  for (;; ++out.redirects) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
  }
}

}  // namespace zephlin::platform
