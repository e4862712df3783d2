// Redirects followed one hop at a time: every target read and checked before it is sent to, the hops
// held to a count and to one time budget.
#include "platform/redirects.hpp"

#include <gtest/gtest.h>

#include "support/fake_http_client.hpp"

namespace zephlin::platform {
namespace {

using std::chrono::steady_clock;

// Each case scripts the client with its redirects and a final 200, then compares where the chain
// stopped with how many requests went out.
TEST(SendFollowingRedirects, StopsOnEachFaultAndFollowsTheRest) {
  struct Case {
    std::string what;
    std::vector<std::string> targets;  // redirects answered before a 200
    int max = 2;
    RedirectStop stop = RedirectStop::none;
    std::string detail;
    // Counts the first request too: two hops make 1 + 2 = 3. One hop too many also makes 3, as the
    // third target is never asked for.
    std::size_t requests = 0;
  };
  const std::vector<Case> cases = {
      {"no redirect", {}, 2, RedirectStop::none, "", 1},
      {"two hops", {"https://b.example/x", "https://c.example/y"}, 2, RedirectStop::none, "", 3},
      {"one hop too many", {"https://b.example/", "https://c.example/", "https://d.example/"}, 2,
       RedirectStop::too_many, "", 3},
      {"refused target", {"https://evil.example/"}, 2, RedirectStop::refused_target, "evil.example", 1},
      {"unreadable target", {"http://[::1"}, 2, RedirectStop::bad_target, "invalid redirect target http://[::1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeHttpClient client;
    for (const auto& t : c.targets) client.push_redirect(302, t);
    client.push_response(200, "body");
    HttpRequest req;
    req.url = "https://a.example/";
    // The limit is the case's own, and the callback refuses a single host, so a refused target
    // must stop the chain before that host is contacted.
    auto sent = send_following_redirects(client, req, "a.example", std::chrono::seconds(30), c.max,
                                         [](std::string_view host) { return host == "evil.example"; });
    EXPECT_EQ(sent.stop, c.stop);
    // Compares only the beginning, so the text may go on with further detail; an empty expectation
    // matches anything.
    EXPECT_EQ(sent.detail.substr(0, c.detail.size()), c.detail);
    EXPECT_EQ(client.request_count(), c.requests);
    if (c.stop == RedirectStop::none) {
      ASSERT_TRUE(sent.result.ok());
      EXPECT_EQ(sent.result.response.body, "body");
      // A chain that ends well has followed each scripted target once.
      EXPECT_EQ(sent.redirects, static_cast<int>(c.targets.size()));
      if (!c.targets.empty()) {
        EXPECT_EQ(client.requests().back().url, c.targets.back());
      }
    }
  }
}

// The negative budget is over before the first request, so the result does not depend on timing.
// No answer is scripted because none may be asked for.
TEST(SendFollowingRedirects, ASpentBudgetSendsNothing) {
  test::FakeHttpClient client;
  HttpRequest req;
  req.url = "https://a.example/";
  auto sent = send_following_redirects(client, req, "a.example", std::chrono::milliseconds(-1000), 2,
                                       [](std::string_view) { return false; });
  EXPECT_EQ(sent.stop, RedirectStop::timed_out);
  EXPECT_EQ(client.request_count(), 0u);
}

}  // namespace
}  // namespace zephlin::platform
