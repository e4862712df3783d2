// "anon_create": the human check in a window of its own, on the test's clock, then the new guest.
#include <gtest/gtest.h>

#include "commands/cloud/cloud_commands_fixture.hpp"
#include "support/fixed_clock.hpp"
#include "util/sleeper.hpp"

namespace zephlin::test {
namespace {

// Each wait moves the test's clock on by as much.
class ClockSleeper final : public util::Sleeper {
 public:
  // The clock is held by reference, so it must outlive the sleeper.
  explicit ClockSleeper(FixedClock& c) : clock_(c) {}
  void sleep(std::chrono::milliseconds d) override {
    clock_.advance(d);
    ++sleeps;
  }
  int sleeps = 0;

 private:
  FixedClock& clock_;
};

class CaptchaTest : public CloudCommandsTest {
 protected:
  // The base constructor has already started a program with no tweak set, before this class's
  // members existed. Setting tweak and starting again gives the test a program that runs on its
  // own clock and sleeper.
  CaptchaTest() {
    clock->set(std::chrono::system_clock::now());
    tweak = [this](AppServices& s) {
      s.clock = clock;
      s.sleeper = sleeper;
    };
    start();
  }
  std::string site() { return fake.base(); }
  std::string hand_back(const std::string& query) { return site() + "/__zephlin_captcha__" + query; }

  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  // Its initializer dereferences clock, so it has to stay declared after it.
  std::shared_ptr<ClockSleeper> sleeper = std::make_shared<ClockSleeper>(*clock);
};

constexpr const char* kCancelled = R"({"ok":false,"error":"cancelled","message":"验证已取消"})";

TEST_F(CaptchaTest, ASolvedCheckHandsItsTokenOverAndMakesTheGuest) {
  captcha->on_open = [this](FakeCaptchaWindow& w) {
    EXPECT_TRUE(w.navigate(site() + "/account"));
    EXPECT_TRUE(w.navigate("https://challenges.cloudflare.com/cdn-cgi/challenge-platform/x"));
    // A refused foreign address does not end the check: the hand-back that follows is still heard.
    EXPECT_FALSE(w.navigate("https://evil.example/"));
    // As encodeURIComponent writes "a+b/c==".
    EXPECT_FALSE(w.navigate(hand_back("?token=a%2Bb%2Fc%3D%3D")));
  };
  auto r = ok("anon_create", {{"name", " Laptop "}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sync"]["identity"], "guest");
  EXPECT_EQ(r["sync"]["deviceName"], " Laptop ");
  EXPECT_FALSE(r["recoveryCode"].get<std::string>().empty());
  EXPECT_EQ(secrets->entries["guest:recovery_code"], r["recoveryCode"]);
  // The service receives the token decoded and just once: %2B becomes +, %2F becomes / and each
  // %3D becomes =.
  EXPECT_EQ(fake.captcha_tokens(), std::vector<std::string>{"a+b/c=="});

  ASSERT_EQ(captcha->opened.size(), 1u);
  const auto& options = captcha->opened[0];
  EXPECT_EQ(options.label, "zephlin-captcha");
  EXPECT_EQ(options.url, site() + "/account");
  EXPECT_EQ(options.title, "人机验证 · Zephlin");
  EXPECT_EQ(options.width, 480);
  EXPECT_EQ(options.height, 680);
  EXPECT_TRUE(options.resizable);
  // The script holds the hand-back address as a quoted string that ends right after "token=".
  EXPECT_NE(options.init_script.find("\"" + site() + "/__zephlin_captcha__?token=\""), std::string::npos);
  EXPECT_FALSE(captcha->is_open());
  EXPECT_EQ(captcha->close_requests, std::vector<std::string>{"zephlin-captcha"});
}

// An empty token counts as a token, so the service is asked and its refusal is the answer. A query
// with no token key cancels instead, as the next test shows.
TEST_F(CaptchaTest, AnEmptyTokenStillAsksTheServiceWhichRefusesIt) {
  captcha->on_open = [this](FakeCaptchaWindow& w) { w.navigate(hand_back("?token=")); };
  auto r = ok("anon_create");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "server_fn");
  EXPECT_EQ(fake.captcha_tokens(), std::vector<std::string>{""});
}

TEST_F(CaptchaTest, EveryOtherEndIsACancelAndNothingIsAsked) {
  struct Case {
    const char* what;
    std::function<void(FakeCaptchaWindow&)> page;
    // True where nothing but the time limit ends the wait.
    bool waits_it_out;
  } cases[] = {
      {"the user closes the window", [](FakeCaptchaWindow& w) { w.user_close(); }, false},
      {"a hand-back without a token", [this](FakeCaptchaWindow& w) { w.navigate(hand_back("?other=1")); }, false},
      {"no word at all", [](FakeCaptchaWindow&) {}, true},
      // A hand-back from anywhere but the site is not heard: the wait runs out.
      {"another origin's hand-back",
       [](FakeCaptchaWindow& w) { w.navigate("https://evil.example/__zephlin_captcha__?token=t"); }, true},
      {"the marker outside the path",
       [this](FakeCaptchaWindow& w) { w.navigate(site() + "/account?__zephlin_captcha__&token=t"); }, true},
  };
  // The cases share one program, so each must leave the window closed for the next.
  for (const auto& c : cases) {
    captcha->on_open = c.page;
    const auto started = clock->now();
    EXPECT_EQ(ordered("anon_create"), kCancelled) << c.what;
    const auto waited = clock->now() - started;
    if (c.waits_it_out) {
      // Time moves here only through sleeps, so this sums the waits. The upper bound leaves the
      // last wait less than a second of overshoot past 300.
      EXPECT_GE(waited, std::chrono::seconds(300)) << c.what;
      EXPECT_LT(waited, std::chrono::seconds(301)) << c.what;
    } else {
      // Exactly zero means the answer came without a single sleep.
      EXPECT_EQ(waited, std::chrono::seconds(0)) << c.what;
    }
    EXPECT_FALSE(captcha->is_open()) << c.what;
  }
  EXPECT_TRUE(fake.captcha_tokens().empty());
  EXPECT_FALSE(secrets->entries.count("guest:token"));
}

TEST_F(CaptchaTest, AWindowThatCannotOpenIsAnErrorText) {
  captcha->fail_with = "no display";
  EXPECT_EQ(call("anon_create")["err"], "无法打开验证窗口: no display");
  // This replaces the constructor's tweak, so the program started next no longer gets the test's
  // clock and sleeper.
  tweak = [](AppServices& s) { s.captcha_window = nullptr; };
  start();
  EXPECT_EQ(call("anon_create")["err"], "无法打开验证窗口: 没有桌面窗口");
  // Both the window and the address are unusable here. The answer names the address, which shows
  // that it is checked before the window.
  tweak = [](AppServices& s) {
    s.captcha_window = nullptr;
    s.cloud_endpoints->site_origin = "no address";
  };
  start();
  EXPECT_EQ(call("anon_create")["err"], "bad url");
}

}  // namespace
}  // namespace zephlin::test
