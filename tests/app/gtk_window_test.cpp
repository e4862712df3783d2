// The real window under Xvfb: the embedded page loads in WebKitGTK, asks for get_state through the
// page bridge and gets its answer; the screenshot is not blank; a second launch shows the window.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/assets.hpp"
#include "app/desktop.hpp"
#include "app/tray_menu.hpp"
#include "platform/linux/ayatana_tray.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/unix_socket_instance.hpp"
#include "support/fake_elevation.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::app {
namespace {

std::size_t resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// Our process and its web processes (children of ours).
std::size_t resident_with_children_kib() {
  std::size_t total = resident_kib(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
      total += resident_kib(std::stoi(name));
  }
  return total;
}

TEST(Window, ThePageAnswersGetStateAndTheScreenshotIsNotBlank) {
  if (!std::getenv("DISPLAY") || !platform::GtkShell::display_available()) GTEST_SKIP() << "no display: run under xvfb-run";
  test::TempDir dir;
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  std::filesystem::path out_dir = std::filesystem::path(ZEPHLIN_BINARY_DIR) / "test-output";
  std::filesystem::create_directories(out_dir);
  std::filesystem::path png = out_dir / "window.png";
  std::filesystem::remove(png);

  platform::GtkShell shell;
  platform::AyatanaTray tray(dir.path() / "tray");
  test::FakeElevation elevation;
  AssetServer assets(embedded_assets());
  DesktopServices s;
  s.shell = &shell;
  s.tray = &tray;
  s.elevation = &elevation;
  s.is_elevated = [] { return false; };
  s.exe = "/proc/self/exe";
  s.pid = ::getpid();
  s.icon = app_icon();
  s.args = {"zephlin"};
  Desktop desktop(std::move(s), test::test_services(dir.path() / "data"), assets);

  platform::UnixSocketInstance guard(dir.path() / "instance.sock");
  ASSERT_TRUE(*guard.acquire([&] { shell.post([&] { desktop.on_second_instance(); }); }));

  auto started = std::chrono::steady_clock::now();
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool got_state = false;
  double first_answer_ms = 0;
  std::string snapshot_error = "no snapshot taken";
  std::size_t colours = 0;
  bool shown_again = false;
  std::size_t rss_kib = 0;
  std::thread steps;

  auto quit = [&] {
    shell.post([&] { desktop.quit_app(); });
  };
  desktop.on_page_answer = [&](const std::string& cmd, const std::string& answer) {
    if (cmd != "get_state" || got_state || answer.rfind("{\"ok\":", 0) != 0) return;
    got_state = true;
    first_answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // The page writes the answer into its text; give it a moment to paint, then take the picture.
    steps = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      shell.post([&] {
        shell.snapshot_png("main", png, [&](std::string error, std::size_t n) {
          snapshot_error = error;
          colours = n;
          // Into the tray (hidden), then a second launch must bring the window back.
          (void)shell.hide("main");
          platform::UnixSocketInstance second(dir.path() / "instance.sock");
          auto r = second.acquire([] {});
          EXPECT_TRUE(r.ok() && !*r) << "the second launch hands over";
          std::thread([&] {
            for (int i = 0; i < 100 && !shown_again; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              shell.post([&] {
                auto v = shell.is_visible("main");
                if (v.ok() && *v && !shown_again) {
                  shown_again = true;
                  rss_kib = resident_with_children_kib();
                  quit();
                }
              });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!shown_again) quit();
          }).detach();
        });
      });
    });
  };
  // Nothing hangs the suite: the window gives up after a minute.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return finished; })) {
      ADD_FAILURE() << "the window test timed out";
      quit();
    }
  });
  int code = desktop.run();
  {
    std::lock_guard<std::mutex> g(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  if (steps.joinable()) steps.join();

  EXPECT_EQ(code, 0);
  EXPECT_TRUE(got_state) << "the page's get_state answer never came";
  EXPECT_EQ(snapshot_error, "");
  EXPECT_GT(colours, 8u) << "the screenshot is blank";
  EXPECT_TRUE(std::filesystem::exists(png));
  EXPECT_TRUE(shown_again) << "a second launch did not show the window";
  std::cout << "window: first get_state answer " << first_answer_ms << " ms after start; screenshot " << png.string()
            << " (" << colours << " colours); resident with the page " << rss_kib / 1024 << " MB\n";
}

}  // namespace
}  // namespace zephlin::app
