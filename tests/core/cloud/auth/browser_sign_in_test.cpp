// The browser callback's parameters, its loggable form and the page the browser gets.
#include "core/cloud/auth/browser_sign_in.hpp"

#include <gtest/gtest.h>

#include "core/cloud/cloud_fixture.hpp"
#include "platform/linux/tcp_loopback.hpp"
#include "support/fake_loopback_listener.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/fixed_clock.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/sleeper.hpp"

namespace zephlin::test {
namespace {

// Exercises the browser half of a Google sign-in, from single request lines up to whole runs of
// google_login. The first tests feed text to the parsing, logging and page functions. The whole
// runs replace the browser, the pauses and in one case the listener, and share one clock between
// the account and the sleeper, so that waiting moves time towards the deadline at once. Their log
// lines and the opened address are kept for checking afterwards.
TEST(BrowserCallback, ParametersOfTheRequestTarget) {
  struct Case {
    const char* line;
    const char* name;
    std::optional<std::string> want;
  };
  // A name without "=" counts as absent, while "code=" is present and empty. The query starts at
  // the first "?", so in "a=1?code=2" the second one belongs to the value of a. Decoding is
  // percent-only: "+" stays a plus and the cut-off "%2" stays as written. %FF decodes to a byte
  // that is not UTF-8, and the value becomes empty. Names are case-sensitive.
  const std::vector<Case> cases = {
      {"GET /oauth?code=abc&state=x HTTP/1.1\r\n", "code", "abc"},
      {"GET   /oauth?state=s&code=abc   HTTP/1.1\r\n", "code", "abc"},
      {"GET /oauth?code&x=1 HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /oauth?code=&x=1 HTTP/1.1\r\n", "code", ""},
      {"GET /oauth?x=1 HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /oauth HTTP/1.1\r\n", "code", std::nullopt},
      {"GET\r\n", "code", std::nullopt},
      {"GET /oauth?error_description=User%20denied HTTP/1.1", "error_description", "User denied"},
      {"GET /oauth?v=%E4%B8%AD+x%2 HTTP/1.1", "v", "中+x%2"},
      {"GET /oauth?v=%FF HTTP/1.1", "v", ""},
      {"GET /oauth?a=1?code=2 HTTP/1.1", "code", std::nullopt},
      {"GET /oauth?Code=1 HTTP/1.1", "code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::callback_param(c.line, c.name), c.want) << c.line;
}

TEST(BrowserCallback, TheLogSeesThePathOnly) {
  // Everything from the "?" on is dropped, because the code and the state travel in the query.
  EXPECT_EQ(auth::loggable_request_line("GET /oauth?state=s&code=secret HTTP/1.1\r\n"), "GET /oauth");
  EXPECT_EQ(auth::loggable_request_line(""), "");
}

TEST(BrowserCallback, TheDonePageIsComplete) {
  const std::string page = auth::login_done_page();
  const auto split = page.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string body = page.substr(split + 4);
  // The size is in bytes, not characters: each Chinese character takes three in UTF-8. It has to
  // equal the content-length header, or the browser would cut the page short or wait for more.
  EXPECT_EQ(body.size(), 204u);
  EXPECT_NE(page.find("content-length: 204\r\n"), std::string::npos);
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n", 0), 0u);
  EXPECT_NE(body.find("<h2>登录完成</h2>"), std::string::npos);
}

// Each pause moves the test's clock on instead of waiting.
class AdvancingSleeper final : public util::Sleeper {
 public:
  // The clock is held by reference, so it must outlive the sleeper and be the same object the
  // account uses; with another one the deadline would never come nearer.
  explicit AdvancingSleeper(FixedClock& c) : clock_(c) {}
  void sleep(std::chrono::milliseconds d) override {
    ++pauses;
    clock_.advance(d);
  }
  int pauses = 0;

 private:
  FixedClock& clock_;
};

// Keeps the last address instead of opening it, and reports success so that the sign-in goes on to
// wait for its callback.
class SilentBrowser final : public platform::Opener {
 public:
  util::Status open_url(const std::string& url) override {
    opened = url;
    return util::Status::success();
  }
  std::string opened;
};

TEST_F(CloudTest, WithoutACallbackTheSignInEndsAfterFiveMinutes) {
  TempDir dir;
  RecordingLogger log;
  FixedClock clock = FixedClock::at_ms(1766000000000);
  auto store = devices::load_sync_state(dir.path(), std::make_shared<FakeSecretBackend>(), clock, log,
                                        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  auth::Account account{*store, client, clock, [](const std::string&) {}};
  AdvancingSleeper sleeper(clock);
  SilentBrowser browser;
  SequenceIds ids;
  std::vector<std::string> lines;
  // Port 0 lets the system choose a free port, so the address checks below stop before the port
  // and resume after it.
  auth::BrowserSignIn b{[] { return platform::listen_loopback(0); }, browser, sleeper, ids,
                        [&](const std::string& level, const std::string& text) { lines.push_back(level + " " + text); }};
  auto r = auth::google_login(account, b, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), zephlin::cloud::error("timeout", "登录超时，请重试"));
  // After 2000 pauses exactly 300,000 ms have passed, which does not yet count as too late.
  EXPECT_EQ(sleeper.pauses, 2001);  // 300 s in pauses of 150 ms, and the one that passes the deadline
  EXPECT_EQ(lines.back(), "error Google SSO: 等待回跳超时（5 分钟）");
  EXPECT_NE(browser.opened.find("redirect_to=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_NE(browser.opened.find("%2Foauth%3Fstate%3D"), std::string::npos);
}

TEST(BrowserCallback, TheRequestLineIsReadUpToItsLineFeed) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t chunk;
    std::string want;
  };
  // The limit includes the line feed: 5 bytes of "GET /", 8186 letters and the line feed make
  // exactly 8192 and are accepted. That case arrives in pieces of 1000, so the line must be put
  // together over several reads. A line that never gets its line feed yields an empty string, not
  // the part received.
  const Case cases[] = {
      {"with headers after it", "GET /oauth?code=a HTTP/1.1\r\nHost: x\r\n\r\n", 8192, "GET /oauth?code=a HTTP/1.1\r\n"},
      {"in small pieces", "GET /oauth?code=a HTTP/1.1\r\nHost: x\r\n", 3, "GET /oauth?code=a HTTP/1.1\r\n"},
      {"the connection ends first", "GET /oauth?code=a", 8192, ""},
      {"nothing sent", "", 8192, ""},
      {"longer than 8 KiB", "GET /" + std::string(9000, 'a') + "\n", 8192, ""},
      {"just within 8 KiB", "GET /" + std::string(8186, 'a') + "\n", 1000, "GET /" + std::string(8186, 'a') + "\n"},
      {"not UTF-8", "GET /\xff HTTP/1.1\r\n", 8192, ""},
  };
  for (const Case& c : cases) {
    MemoryStream in(c.input, c.chunk);
    EXPECT_EQ(auth::read_request_line(in), c.want) << c.name;
  }
}

// A stranger without this sign-in's state comes back first, then the provider's refusal.
TEST_F(CloudTest, OnlyTheCallbackWithThisSignInsStateIsTakenAndEveryCallerGetsThePage) {
  TempDir dir;
  RecordingLogger log;
  FixedClock clock = FixedClock::at_ms(1766000000000);
  auto store = devices::load_sync_state(dir.path(), std::make_shared<FakeSecretBackend>(), clock, log,
                                        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  auth::Account account{*store, client, clock, [](const std::string&) {}};
  AdvancingSleeper sleeper(clock);
  SilentBrowser browser;
  SequenceIds ids;  // the first id drawn is the state
  // A version 4 UUID without its hyphens. Drawing another id before the state would change this
  // value and fail the test.
  const std::string state = "00000000000040008000000000000001";
  std::shared_ptr<std::vector<std::string>> answers;
  std::vector<std::string> lines;
  auth::BrowserSignIn b{[&]() -> util::Result<std::unique_ptr<platform::LoopbackListener>> {
                          auto l = std::make_unique<FakeLoopbackListener>(45678);
                          l->arrive("GET /oauth?state=other&code=stolen HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                          l->arrive("GET /oauth?state=" + state + "&error=access_denied HTTP/1.1\r\n\r\n", 7);
                          // The listener is moved into the sign-in, so the test keeps a share in
                          // the answers to read them after the listener is gone.
                          answers = l->answers;
                          return std::unique_ptr<platform::LoopbackListener>(std::move(l));
                        },
                        browser, sleeper, ids,
                        [&](const std::string& level, const std::string& text) { lines.push_back(level + " " + text); }};
  auto r = auth::google_login(account, b, std::nullopt);
  ASSERT_FALSE(r.ok());
  // Getting the second caller's refusal shows that the first caller's code was passed over and the
  // wait went on. The message's trailing space belongs to it; this callback carries no
  // error_description.
  EXPECT_EQ(r.error(), zephlin::cloud::error("oauth", "Google 登录被拒绝: access_denied "));
  // The pointer is set only when the sign-in asks for a listener, so it is checked before it is
  // dereferenced.
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, (std::vector<std::string>{auth::login_done_page(), auth::login_done_page()}));
  EXPECT_NE(browser.opened.find("127.0.0.1%3A45678%2Foauth%3Fstate%3D" + state), std::string::npos) << browser.opened;
  for (const auto& l : lines) EXPECT_EQ(l.find("stolen"), std::string::npos) << "the log never sees a code: " << l;
}

}  // namespace
}  // namespace zephlin::test
