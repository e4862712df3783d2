// The real window under Xvfb: the embedded page loads in WebKitGTK, asks for get_state through the
// page bridge and gets its answer; the screenshot is not blank; a second launch shows the window.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::app {
namespace {

// Resident memory of a process in KiB (VmRSS).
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

struct WindowRun {
  int code = -1;
  bool got_state = false;
  double first_answer_ms = 0;
  std::string snapshot_error = "no snapshot taken";
  std::size_t colours = 0;
  bool shown_again = false;
  std::size_t shown_kib = 0;
  std::size_t tray_kib = 0;
  bool recreated = false;  // shown again from the tray, with a fresh page that answered
};

// Starts the program on a data folder, waits for the page's first get_state answer, takes the
// screenshot, puts the window away to the tray and brings it back through a second launch, then
// into the tray again (destroyed, as "trayFreeMemory" defaults to) and quits.
WindowRun run_window(const std::filesystem::path& folder, const std::filesystem::path& png) {
  WindowRun out;
  QUITTING = false;  // an earlier run in this process quit
  platform::GtkShell shell;
  platform::AyatanaTray tray(folder / "tray");
  AssetServer assets(embedded_assets());
  DesktopServices s;
  s.shell = &shell;
  s.tray = &tray;
  s.icon = app_icon();
  s.args = {"zephlin"};
  Desktop desktop(std::move(s), test::test_services(folder / "data"), assets);

  platform::UnixSocketInstance guard(folder / "instance.sock");
  EXPECT_TRUE(*guard.acquire([&] { shell.post([&] { desktop.on_second_instance(); }); }));

  auto started = std::chrono::steady_clock::now();
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::vector<std::thread> steps;
  auto later = [&](int ms, std::function<void()> f) {
    steps.emplace_back([&shell, ms, f = std::move(f)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      shell.post(f);
    });
  };
  auto quit = [&] { shell.post([&] { desktop.quit_app(); }); };
  std::function<void(int)> wait_shown;
  wait_shown = [&](int tries) {
    auto v = shell.is_visible("main");
    if (v.ok() && *v) {
      out.shown_again = true;
      out.shown_kib = resident_with_children_kib();
      // Into the tray for good: the window and its web view go; measured once they have.
      ASSERT_TRUE(desktop.state()->settings_store->update_json(nlohmann::json{{"closeAction", "tray"}}).ok());
      desktop.window_close();
      later(2500, [&] {
        out.tray_kib = resident_with_children_kib();
        // Back from the tray: the window is built again and its new page asks again.
        desktop.show_main_window();  // its page's answer ends the run (else the watchdog does)
      });
      return;
    }
    if (tries == 0) return quit();
    later(20, [&, tries] { wait_shown(tries - 1); });
  };
  desktop.on_page_answer = [&](const std::string& cmd, const std::string& answer) {
    if (cmd != "get_state" || answer.rfind("{\"ok\":", 0) != 0) return;
    if (out.tray_kib && !out.recreated) {
      out.recreated = true;
      return quit();
    }
    if (out.got_state) return;
    out.got_state = true;
    out.first_answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // The page writes the answer into its text; give it a moment to paint, then take the picture.
    later(700, [&] {
      shell.snapshot_png("main", png, [&](std::string error, std::size_t n) {
        out.snapshot_error = error;
        out.colours = n;
        // Hidden in the tray, then a second launch must bring the window back.
        (void)shell.hide("main");
        platform::UnixSocketInstance second(folder / "instance.sock");
        auto r = second.acquire([] {});
        EXPECT_TRUE(r.ok() && !*r) << "the second launch hands over";
        wait_shown(250);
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
  out.code = desktop.run();
  {
    std::lock_guard<std::mutex> g(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  for (auto& t : steps) t.join();
  return out;
}

bool have_display() { return std::getenv("DISPLAY") && platform::GtkShell::display_available(); }

std::filesystem::path output_dir() {
  std::filesystem::path d = std::filesystem::path(ZEPHLIN_BINARY_DIR) / "test-output";
  std::filesystem::create_directories(d);
  return d;
}

TEST(Window, ThePageAnswersGetStateAndTheScreenshotIsNotBlank) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run";
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  test::TempDir dir;
  auto png = output_dir() / "window.png";
  std::filesystem::remove(png);
  WindowRun r = run_window(dir.path(), png);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.got_state) << "the page's get_state answer never came";
  EXPECT_EQ(r.snapshot_error, "");
  EXPECT_GT(r.colours, 8u) << "the screenshot is blank";
  EXPECT_TRUE(std::filesystem::exists(png));
  EXPECT_TRUE(r.shown_again) << "a second launch did not show the window";
  EXPECT_TRUE(r.recreated) << "the window was not built again from the tray";
  std::cout << "window: first get_state answer " << r.first_answer_ms << " ms after start; screenshot "
            << png.string() << " (" << r.colours << " colours); resident " << r.shown_kib / 1024
            << " MB shown, " << r.tray_kib / 1024 << " MB in the tray, page processes included\n";
}

TEST(Window, TenThousandNodesStillShowThePage) {
  if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run";
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data");
  {
    std::ofstream nodes(dir.path() / "data" / "nodes.json");
    nodes << "[";
    for (int i = 0; i < 10000; ++i)
      nodes << (i ? "," : "") << "{\"id\":\"n" << i << "\",\"name\":\"node " << i
            << "\",\"type\":\"socks\",\"server\":\"10.0." << i / 250 << "." << i % 250 << "\",\"port\":1080}";
    nodes << "]";
  }
  WindowRun r = run_window(dir.path(), output_dir() / "window-10000-nodes.png");
  EXPECT_TRUE(r.got_state);
  EXPECT_GT(r.colours, 8u);
  std::cout << "window with 10000 nodes: first get_state answer " << r.first_answer_ms << " ms after start; resident "
            << r.shown_kib / 1024 << " MB shown, " << r.tray_kib / 1024 << " MB in the tray\n";
}

}  // namespace
}  // namespace zephlin::app
