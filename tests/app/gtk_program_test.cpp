// The real executable under Xvfb: it prints the test bridge's address, answers through it, hands a
// second launch over, stays in the tray when its window goes, and quits with code 0.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "platform/linux/posix_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::app {
namespace {

struct Program {
  std::map<std::string, std::string> env;
  std::unique_ptr<platform::ChildProcess> child;
  std::mutex m;
  std::condition_variable cv;
  std::string banner;
};

TEST(Program, BridgeSecondLaunchTrayAndQuit) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
  test::TempDir dir;
  for (const char* d : {"data", "config", "run", "home"}) std::filesystem::create_directories(dir.path() / d);
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  Program p;
  p.env = {{"HOME", (dir.path() / "home").string()},
           {"XDG_DATA_HOME", (dir.path() / "data").string()},
           {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
           {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
           {"GSETTINGS_BACKEND", "memory"}};
  platform::PosixProcessRunner runner;
  const std::string exe = std::string(ZEPHLIN_BINARY_DIR) + "/zephlin";
  platform::SpawnOptions o;
  o.extra_env = p.env;
  o.on_stdout_line = [&](std::string_view line) {
    std::lock_guard<std::mutex> g(p.m);
    if (line.rfind("zephlin test bridge: ", 0) == 0) p.banner = std::string(line);
    p.cv.notify_all();
  };
  auto child = runner.spawn({exe, "--test-bridge"}, o);
  ASSERT_TRUE(child.ok()) << child.error();
  p.child = std::move(*child);
  {
    std::unique_lock<std::mutex> g(p.m);
    ASSERT_TRUE(p.cv.wait_for(g, std::chrono::seconds(30), [&] { return !p.banner.empty(); })) << "no banner";
  }
  std::smatch m;
  std::regex re(R"(^zephlin test bridge: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$)");
  ASSERT_TRUE(std::regex_match(p.banner, m, re)) << p.banner;
  int port = std::stoi(m[1]);
  std::string token = m[2];
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(20, 0);
  httplib::Headers h = {{"x-zephlin-bridge-token", token}};
  auto call = [&](const std::string& body) {
    auto r = c.Post("/__bridge/invoke", h, body, "application/json");
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  };
  EXPECT_EQ(call(R"({"cmd":"get_state","args":{}})")["ok"]["connection_state"], "disconnected");

  // A second launch hands over and ends at once.
  platform::RunOptions ro;
  ro.extra_env = p.env;
  ro.timeout = std::chrono::milliseconds(20000);
  auto second = runner.run({exe}, ro);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->exit_code, 0);

  // Into the tray: the window goes, the program stays and still answers.
  EXPECT_EQ(call(R"({"cmd":"window_close_decision","args":{"action":"tray","remember":false}})"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(p.child->is_running());
  EXPECT_EQ(call(R"({"cmd":"get_state","args":{}})")["ok"]["connected"], false);

  (void)call(R"({"cmd":"window_close_decision","args":{"action":"quit","remember":false}})");
  auto end = p.child->wait(std::chrono::milliseconds(30000));
  ASSERT_TRUE(end) << "the program did not quit";
  EXPECT_EQ(end->exit_code, 0);
}

TEST(Program, ATerminationRequestQuitsCleanly) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
  test::TempDir dir;
  for (const char* d : {"data", "config", "run", "home"}) std::filesystem::create_directories(dir.path() / d);
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  std::mutex m;
  std::condition_variable cv;
  bool up = false;
  platform::SpawnOptions o;
  o.extra_env = {{"HOME", (dir.path() / "home").string()},
                 {"XDG_DATA_HOME", (dir.path() / "data").string()},
                 {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                 {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                 {"GSETTINGS_BACKEND", "memory"}};
  o.on_stdout_line = [&](std::string_view line) {
    std::lock_guard<std::mutex> g(m);
    if (line.rfind("zephlin test bridge: ", 0) == 0) up = true;
    cv.notify_all();
  };
  platform::PosixProcessRunner runner;
  auto child = runner.spawn({std::string(ZEPHLIN_BINARY_DIR) + "/zephlin", "--test-bridge", "--minimized"}, o);
  ASSERT_TRUE(child.ok()) << child.error();
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return up; }));
  }
  ASSERT_TRUE((*child)->send_signal(SIGTERM).ok());
  auto end = (*child)->wait(std::chrono::milliseconds(30000));
  ASSERT_TRUE(end) << "the program did not quit";
  EXPECT_EQ(end->exit_code, 0);
  EXPECT_EQ(end->signal, 0);
}

}  // namespace
}  // namespace zephlin::app
