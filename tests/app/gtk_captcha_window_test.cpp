// The human check's window under Xvfb: a loopback stand-in for the account page renders a widget
// the way the real one does; the hook hands its token to the filter, and the window goes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "core/cloud/auth/guest_identity.hpp"
#include "platform/linux/gtk_captcha_window.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/loopback_http_server.hpp"
#include "util/sleeper.hpp"
#include "util/time_util.hpp"

namespace zephlin::test {
namespace {

// The widget's global shows up late, is rendered later still and solves itself; the page's own
// callback writes the token into the title. A frame of another origin is on the page as well.
constexpr const char* kAccountPage = R"(<!doctype html><meta charset="utf-8"><title>account</title>
<div id="w"></div><iframe src="http://127.0.0.2:9/elsewhere"></iframe>
<script>
setTimeout(function () {
  window.turnstile = { render: function (el, o) {
    setTimeout(function () { o.callback("tok+/= x"); }, 50);
    return "widget";
  } };
  setTimeout(function () {
    window.turnstile.render("#w", { callback: function (t) { document.title = "own:" + t; } });
  }, 400);
}, 100);
</script>)";

TEST(CaptchaWindow, TheHookHandsASolvedTokenOver) {
  if (!std::getenv("DISPLAY") || !platform::GtkShell::display_available()) GTEST_SKIP() << "no display: run under xvfb-run";
  LoopbackHttpServer site([](httplib::Server& s) {
    s.Get("/account", [](const httplib::Request&, httplib::Response& res) { res.set_content(kAccountPage, "text/html"); });
  });
  platform::GtkShell shell;
  platform::GtkCaptchaWindow window(shell);
  auth::CaptchaCheck check{&window, util::real_sleeper(), {site.url(""), "https://challenges.cloudflare.com"}};
  check.wait_limit = std::chrono::seconds(60);
  std::optional<util::Result<std::optional<std::string>>> got;
  std::thread worker([&] {
    got = auth::captcha_token(util::system_clock(), check);
    shell.post([&] { shell.request_exit(0); });
  });
  shell.run([](std::optional<int>) { return true; });
  worker.join();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->ok()) << got->error();
  EXPECT_EQ(got->value(), "tok+/= x");
}

}  // namespace
}  // namespace zephlin::test
