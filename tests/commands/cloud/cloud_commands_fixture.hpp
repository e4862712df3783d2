/*
 * Runs commands against an in-process program whose cloud account, secret store, browser and
 * captcha window are test doubles. start() builds a fresh set of services, lets tweak alter it and
 * hands it to a new program, while the doubles belong to the fixture and keep their state across
 * restarts. Replies come back as JSON, either whole or with the "ok" part unwrapped. A browser
 * script runs on its own thread, so a test should join it before reading what the script wrote.
 */
#pragma once
// A headless program whose cloud account is the loopback fake, with a browser the test plays.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/headless.hpp"
#include "core/cloud/cloud_fixture.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/opener.hpp"
#include "support/fake_captcha_window.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::test {

// Plays the browser on a thread of its own, as the real one runs beside the program.
class PlayedBrowser final : public platform::Opener {
 public:
  ~PlayedBrowser() override { join(); }
  util::Status open_url(const std::string& url) override {
    // Recorded before the failure check, so refused addresses are listed too.
    opened.push_back(url);
    if (fail_with) return util::err(*fail_with);
    // The thread gets its own copy of the address but reads play through this, so play must not be
    // replaced while a script runs.
    if (play) threads_.emplace_back([this, url] { play(url); });
    return util::Status::success();
  }
  void join() {
    for (auto& t : threads_) t.join();
    // Emptying the list makes a second join, such as the destructor's, harmless.
    threads_.clear();
  }
  std::function<void(const std::string&)> play;
  std::optional<std::string> fail_with;
  std::vector<std::string> opened;

 private:
  std::vector<std::thread> threads_;
};

class CloudCommandsTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;
  CloudCommandsTest() { start(); }

  void start() {
    // The old program goes first because the new one uses the same directory and log.
    h.reset();
    AppServices s = test_services(dir.path(), &log);
    s.secrets = secrets;
    s.cloud_endpoints = fake_endpoints(fake);
    s.allow_loopback_cloud = true;
    s.url_opener = browser;
    s.captcha_window = captcha;
    s.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "COMPUTERNAME") return std::string("TEST-PC");
      return std::nullopt;
    };
    // Runs last, so it can override any service set above.
    if (tweak) tweak(s);
    h = std::make_unique<app::Headless>(std::move(s));
  }
  AppState& st() { return h->state(); }
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    // Json sorts object keys, so the order of the reply's fields is lost here; ordered() dumps the
    // reply directly.
    return Json::parse(util::dump_compact(h->call(cmd, args)));
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : Json();
  }
  std::string ordered(const std::string& cmd, const Json& args = Json::object()) {
    return util::dump_compact(h->call(cmd, args)["ok"]);
  }
  // Signs the user in with a password; answers the sign-in.
  Json sign_in(const std::string& email, const std::string& password, Json name = nullptr) {
    Json input{{"email", email}, {"password", password}};
    if (!name.is_null()) input["name"] = name;
    return ok("auth_sign_in", {{"input", input}});
  }

  FakeCloudAccount fake;
  TempDir dir;
  RecordingLogger log;
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  std::shared_ptr<PlayedBrowser> browser = std::make_shared<PlayedBrowser>();
  std::shared_ptr<FakeCaptchaWindow> captcha = std::make_shared<FakeCaptchaWindow>();
  // Changes the services of the next start().
  std::function<void(AppServices&)> tweak;
  // Declared last and so destroyed first, while the fakes, directory and log it uses still exist.
  std::unique_ptr<app::Headless> h;
};

}  // namespace zephlin::test
