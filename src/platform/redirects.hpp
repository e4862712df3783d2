#pragma once
// A download that follows redirects itself, one hop at a time: each target is read and checked
// before anything is sent to it, and the hops share one time budget.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace zephlin::platform {

enum class RedirectStop {
  none,            // result holds the answer of the last request
  timed_out,       // the budget was spent before a request could be sent
  too_many,        // one redirect more than max_redirects was asked for
  bad_target,      // detail: "invalid redirect target <url>: <why>"
  refused_target,  // detail: the target's host text, which refused() turned down
};

struct Redirected {
  HttpResult result;  // of the last request sent
  RedirectStop stop = RedirectStop::none;
  std::string detail;
  int redirects = 0;  // followed before the last request
  std::string host;   // the host text of the last request's URL
};

// Sends request (its url and host given) and then each redirect target a complete head names
// (is_followed_redirect with a location; a body over the cap still counts), up to max_redirects of
// them, every request with what is left of the budget as its timeouts. next_hop, when
// given, adjusts each follow-up request (its url already the target) by the status that asked for it.
using NextHop = std::function<void(HttpRequest& next, int status)>;
Redirected send_following_redirects(HttpClient& client, HttpRequest request, std::string host,
                                    std::chrono::milliseconds budget, int max_redirects,
                                    const std::function<bool(std::string_view host)>& refused,
                                    const NextHop& next_hop = {});

// Why a download that failed failed, where both downloaders say it alike: over the size cap
// (`too_large`, or the status of a non-2xx head the cap cut short) or a refused host or address (at
// the start or after a redirect). Nothing for the other errors and for a download that did not fail.
std::optional<std::string> shared_failure(const Redirected& sent, std::string_view too_large);

}  // namespace zephlin::platform
