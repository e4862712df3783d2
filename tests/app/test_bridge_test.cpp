// The browser tests' bridge: token checks, the dispatch, the assets and the event stream, all on
// 127.0.0.1 against the desktop program with a fake shell.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <future>

#include "app/assets.hpp"
#include "app/desktop.hpp"
#include "app/test_bridge.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::app {
namespace {

// Runs a bridge over a real desktop object whose shell and tray are fakes, and talks to it with an
// HTTP client. Work handed to the shell waits until somebody drains it, so a request that needs
// the shell goes through on_loop, which drains while the client waits on another thread. SetUp
// builds from the inside out: services, desktop, window, application setup, then the bridge on
// top. The members are declared in the same order, so the bridge is destroyed before the desktop
// it refers to.
struct BridgeFixture : ::testing::Test {
  test::TempDir dir;
  test::FakeShell shell;
  test::FakeTray tray;
  AssetServer assets{embedded_assets()};
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<TestBridge> bridge;
  std::uint16_t port = 0;
  const std::string token = "t0ken";

  void SetUp() override {
    DesktopServices s;
    s.shell = &shell;
    s.tray = &tray;
    s.args = {"zephlin"};
    // Both runners call the job at once on the caller's thread, so its work is done when they
    // return and no worker thread outlives the test.
    s.run_blocking = [](std::function<void()> job) { job(); };
    s.run_command = [](std::function<void()> job) { job(); };
    desktop = std::make_unique<Desktop>(std::move(s), test::test_services(dir.path()), assets);
    (void)shell.create_window(main_window_spec());
    desktop->setup_app();
    bridge = std::make_unique<TestBridge>(*desktop, assets, token);
    // Port 0 lets the system pick a free port; the result holds the real one, which the clients
    // need.
    auto p = bridge->start(0);
    ASSERT_TRUE(p.ok()) << p.error();
    port = *p;
  }
  void TearDown() override {
    // Stopping comes first so that no new request can queue work behind the last drain.
    bridge->stop();
    shell.drain();
  }

  // Runs the request on its own thread while this one plays the shell's loop.
  template <class F>
  auto on_loop(F f) {
    // The async policy is needed: a deferred future would never report ready, and the loop below
    // would not end.
    auto fut = std::async(std::launch::async, f);
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) shell.drain();
    return fut.get();
  }
};

TEST_F(BridgeFixture, BannerNamesLoopbackAndTheToken) {
  EXPECT_EQ(bridge->banner(), "zephlin test bridge: http://127.0.0.1:" + std::to_string(port) + "/#token=t0ken");
  EXPECT_EQ(random_token().size(), 64u);
  EXPECT_NE(random_token(), random_token());
}

TEST_F(BridgeFixture, InvokeNeedsTheToken) {
  httplib::Client c("127.0.0.1", port);
  auto bad = c.Post("/__bridge/invoke", R"({"cmd":"get_state","args":{}})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  // Same length as the real token and different only in the last character, so a check of length
  // or prefix alone would let it through.
  httplib::Headers wrong = {{"x-zephlin-bridge-token", "t0kem"}};
  EXPECT_EQ(c.Post("/__bridge/invoke", wrong, R"({"cmd":"get_state"})", "application/json")->status, 403);
  httplib::Headers h = {{"x-zephlin-bridge-token", token}};
  auto ok = on_loop([&] { return c.Post("/__bridge/invoke", h, R"({"cmd":"get_state","args":{}})", "application/json"); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto answer = nlohmann::json::parse(ok->body);
  EXPECT_EQ(answer["ok"]["connection_state"], "disconnected");
  auto missing = on_loop([&] { return c.Post("/__bridge/invoke", h, R"({"cmd":"nope"})", "application/json"); });
  EXPECT_EQ(missing->body, R"({"err":"Command nope not found"})");
  auto args = on_loop([&] { return c.Post("/__bridge/invoke", h, R"({"cmd":"window_close_decision","args":{"action":"tray"}})", "application/json"); });
  EXPECT_EQ(nlohmann::json::parse(args->body)["err"],
            "invalid args `remember` for command `window_close_decision`: command window_close_decision missing required key remember");
}

TEST_F(BridgeFixture, AssetsCarryTheBridgesPolicy) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("connect-src 'self'"), std::string::npos);
}

TEST_F(BridgeFixture, EventsStreamToHoldersOfTheToken) {
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/__bridge/events?token=bad")->status, 403);
  // A promise can be set only once; a second set_value throws. The done flag keeps the callback
  // and the fallback after the request from both setting it.
  std::promise<std::string> first;
  auto got = first.get_future();
  std::thread reader([&] {
    std::string seen;
    bool done = false;
    c.Get("/__bridge/events?token=" + token, [&](const char* data, std::size_t n) {
      seen.append(data, n);
      // An event may arrive in pieces, so the text is collected until it holds an event line and
      // the blank line that ends a message. Returning false then cancels the endless request and
      // lets the reader finish.
      if (!done && seen.find("\n\n") != std::string::npos && seen.find("event:") != std::string::npos) {
        done = true;
        first.set_value(seen);
        return false;
      }
      return true;
    });
    // If the stream ends early, this still releases the waiting test, which then fails on the text
    // instead of hanging.
    if (!done) first.set_value(seen);
  });
  // Emitted until the stream, which may not be open yet, has seen one.
  while (got.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    desktop->emit("zephlin://connection", util::OJson{{"connected", true}});
  reader.join();
  std::string text = got.get();
  EXPECT_NE(text.find("event: zephlin://connection\ndata: {\"connected\":true}\n\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zephlin::app
