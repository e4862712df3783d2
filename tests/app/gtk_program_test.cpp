// The real executable under Xvfb: it prints the test bridge's address, answers through it, hands a
// second launch over, stays in the tray when its window goes, and quits with code 0.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/linux/posix_process_runner.hpp"
#include "support/free_port.hpp"
#include "support/loopback_proxy.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::app {
namespace {

// What a test shares with the callbacks that receive the child's output. The callbacks write
// banner and toolkit_warnings under m and the test reads the warnings under it too; cv wakes the
// test when a line has come in.
struct Program {
  // Kept so that a second launch gets the same folders as the first, which is how it can find the
  // running program and hand over.
  std::map<std::string, std::string> env;
  std::unique_ptr<platform::ChildProcess> child;
  std::mutex m;
  std::condition_variable cv;
  // Empty until the bridge's address line arrives; the wait below uses that as its condition.
  std::string banner;
  std::vector<std::string> toolkit_warnings;  // the toolkit's own warning and critical lines on stderr
};

TEST(Program, BridgeSecondLaunchTrayAndQuit) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under xvfb-run";
  test::TempDir dir;
  for (const char* d : {"data", "config", "run", "home"}) std::filesystem::create_directories(dir.path() / d);
  // The XDG rules want the runtime folder open to its owner alone.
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
    // Other lines on stdout are passed over; only the one with this prefix ends the wait.
    if (line.rfind("zephlin test bridge: ", 0) == 0) p.banner = std::string(line);
    p.cv.notify_all();
  };
  auto child = runner.spawn({exe, "--test-bridge"}, o);
  ASSERT_TRUE(child.ok()) << child.error();
  p.child = std::move(*child);
  {
    std::unique_lock<std::mutex> g(p.m);
    // The condition is tested before sleeping, so a banner printed before this point is not
    // missed.
    ASSERT_TRUE(p.cv.wait_for(g, std::chrono::seconds(30), [&] { return !p.banner.empty(); })) << "no banner";
  }
  std::smatch m;
  // Group 1 is the port and group 2 the token of 64 lowercase hex digits. The whole line has to
  // match, so any change to the banner's form fails here.
  std::regex re(R"(^zephlin test bridge: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$)");
  ASSERT_TRUE(std::regex_match(p.banner, m, re)) << p.banner;
  int port = std::stoi(m[1]);
  std::string token = m[2];
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(20, 0);
  httplib::Headers h = {{"x-zephlin-bridge-token", token}};
  // Without an HTTP answer this gives a null JSON value. Indexing that with ["ok"] gives null
  // again, so the caller's comparison fails instead of throwing.
  auto call = [&](const std::string& body) {
    auto r = c.Post("/__bridge/invoke", h, body, "application/json");
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  };
  EXPECT_EQ(call(R"({"cmd":"get_state","args":{}})")["ok"]["connection_state"], "disconnected");

  // A second launch hands over and ends at once.
  platform::RunOptions ro;
  ro.extra_env = p.env;
  ro.timeout = std::chrono::milliseconds(20000);
  // run waits for the process to end, so exit code 0 within the 20 seconds shows that this launch
  // did not stay as a program of its own.
  auto second = runner.run({exe}, ro);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->exit_code, 0);

  // Into the tray: the window goes, the program stays and still answers.
  EXPECT_EQ(call(R"({"cmd":"window_close_decision","args":{"action":"tray","remember":false}})"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(p.child->is_running());
  EXPECT_EQ(call(R"({"cmd":"get_state","args":{}})")["ok"]["connected"], false);

  (void)call(R"({"cmd":"window_close_decision","args":{"action":"quit","remember":false}})");
  // Gives nothing when the time runs out, which the next check turns into a failure.
  auto end = p.child->wait(std::chrono::milliseconds(30000));
  ASSERT_TRUE(end) << "the program did not quit";
  EXPECT_EQ(end->exit_code, 0);
}

// The names of every process below pid, read from /proc.
std::vector<std::string> descendants(int pid) {
  // One snapshot of all processes, taken first so that the tree below is worked out from a fixed
  // table.
  std::map<int, std::pair<int, std::string>> procs;  // pid -> (parent, name)
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name stands in brackets and may hold spaces and brackets itself, hence the last ')'. For
    // "42 (a) b) S 7", open is 3 and close is 8: the name is "a) b", and the text from close + 2
    // is "S 7", state S and parent 7.
    const auto open = stat.find('('), close = stat.rfind(')');
    // A process may end between the listing and the read; its stat text is then empty, no bracket
    // is found and it is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    procs[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::set<int> below = {pid};
  std::vector<std::string> out;
  // Repeats until a pass adds nothing, because the map runs in pid order and a child can have a
  // lower pid than its parent. With 900 the parent of 50 and 50 the parent of 20, the first pass
  // adds only 50, the second adds 20 and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [p, info] : procs)
      if (!below.count(p) && below.count(info.first)) {
        below.insert(p);
        out.push_back(info.second);
        grew = true;
      }
  }
  return out;
}

// The page's own process, or with `network` its network process (the kernel names are cut at 15).
bool has_web_process(int pid, bool network = false) {
  // Compared as a prefix of the shortened name: "WebKitWebProcess" has 16 letters and shows up as
  // "WebKitWebProces".
  for (const auto& n : descendants(pid))
    if (n.rfind(network ? "WebKitNetworkPr" : "WebKitWebProces", 0) == 0) return true;
  return false;
}

// The first GL driver the process has mapped ("" when none): the drivers live in a "dri" folder.
std::string gl_driver_of(int pid) {
  // Lists every file mapped into the process, so a loaded library shows even if nothing was drawn
  // with it. libLLVM counts as well, since Mesa's software drivers bring it in.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/dri/") != std::string::npos || line.find("libLLVM") != std::string::npos)
      return line.substr(line.find('/'));
  // Also reached when the maps file cannot be opened, as the loop then reads no line.
  return "";
}

// Waits (up to 30 s) for the web process to be there or gone; says whether it came to be so.
bool web_process_becomes(int pid, bool wanted, bool network = false) {
  // 300 rounds of 100 ms make the 30 seconds; the scans of /proc come on top. The check precedes
  // the sleep, so a state already reached returns at once.
  for (int i = 0; i < 300; ++i) {
    if (has_web_process(pid, network) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(Program, MinimizedStartsWithoutAWebProcessUntilTheWindowIsShown) {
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
  o.on_stderr_line = [&](std::string_view line) {
    // Covers both forms GLib writes: "** (prog:12): WARNING **" without a log domain, and
    // "(prog:12): Gtk-WARNING **" with one. It is static so that the pattern is compiled once and
    // not for each line.
    static const std::regex toolkit(R"(\*\* \(.*\): (WARNING|CRITICAL) \*\*|-(WARNING|CRITICAL) \*\*)");
    std::lock_guard<std::mutex> g(p.m);
    if (std::regex_search(std::string(line), toolkit)) p.toolkit_warnings.emplace_back(line);
  };
  auto child = runner.spawn({exe, "--test-bridge", "--minimized"}, o);
  ASSERT_TRUE(child.ok()) << child.error();
  p.child = std::move(*child);
  {
    std::unique_lock<std::mutex> g(p.m);
    ASSERT_TRUE(p.cv.wait_for(g, std::chrono::seconds(30), [&] { return !p.banner.empty(); })) << "no banner";
  }
  // The root for all the process scans below: the web and network processes are looked for among
  // its descendants.
  const int pid = p.child->pid();
  // The state is built and the bridge answers: had a window been made, its web process would be up by now.
  std::smatch m;
  std::regex re(R"(^zephlin test bridge: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$)");
  ASSERT_TRUE(std::regex_match(p.banner, m, re)) << p.banner;
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  c.set_read_timeout(20, 0);
  httplib::Headers h = {{"x-zephlin-bridge-token", m[2].str()}};
  auto call = [&](const std::string& body) {
    auto r = c.Post("/__bridge/invoke", h, body, "application/json");
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  };
  EXPECT_EQ(call(R"({"cmd":"get_state","args":{}})")["ok"]["connection_state"], "disconnected");
  // An absence cannot be waited for, so a web process that is merely late gets two seconds to show
  // up before the checks.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(has_web_process(pid)) << "started minimized, the hidden window must not hold a web process";
  EXPECT_FALSE(has_web_process(pid, true)) << "nor a network process";
  EXPECT_EQ(gl_driver_of(pid), "") << "started minimized, the program has loaded a GL driver it never draws with";

  // A second launch shows the window: now it has its web process.
  platform::RunOptions ro;
  ro.extra_env = p.env;
  ro.timeout = std::chrono::milliseconds(20000);
  // Started without --minimized and with the same folders, so it reaches the running program and
  // ends itself.
  auto second = runner.run({exe}, ro);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->exit_code, 0);
  // Polled, because the second launch may end before the first program has its window and web
  // process up.
  EXPECT_TRUE(web_process_becomes(pid, true)) << "the shown window has no web process";

  // Put away to the tray (freeing memory, the default), the web process goes again.
  (void)call(R"({"cmd":"window_close_decision","args":{"action":"tray","remember":false}})");
  // Run only after the process was seen to exist; otherwise its absence would say nothing about
  // closing the window.
  EXPECT_TRUE(web_process_becomes(pid, false)) << "the web process outlived the window";
  // The tray holds what --minimized holds: the network process goes with the window's web context.
  EXPECT_TRUE(web_process_becomes(pid, false, true)) << "the network process outlived the window";
  {
    // The program is still running and its stderr callback may be adding a line at this moment.
    std::lock_guard<std::mutex> g(p.m);
    // front() is evaluated only when the check fails, so it is never called on an empty list.
    EXPECT_TRUE(p.toolkit_warnings.empty()) << "the toolkit warned: " << p.toolkit_warnings.front();
  }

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
  // Set by the stdout callback under m; only the arrival of the banner matters here, not its port
  // or token.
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
    // The signal must meet a program that is up, not one still starting, so the banner is awaited
    // first.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return up; }));
  }
  ASSERT_TRUE((*child)->send_signal(SIGTERM).ok());
  auto end = (*child)->wait(std::chrono::milliseconds(30000));
  ASSERT_TRUE(end) << "the program did not quit";
  // Both values are needed: a clean quit has exit code 0 and no ending signal, while a process
  // killed by SIGTERM itself would report that signal.
  EXPECT_EQ(end->exit_code, 0);
  EXPECT_EQ(end->signal, 0);
}

// The kernels started for this data folder: their command line names a path under it.
std::vector<int> kernels_of(const std::filesystem::path& folder) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by zero bytes. Reading through iterators keeps them
    // in the string, and find searches past them.
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    // Both parts must match: the name alone would also count a sing-box belonging to something
    // else on the machine.
    if (cmd.find("sing-box") == std::string::npos || cmd.find(folder.string()) == std::string::npos) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// Each way the program can be ended from outside, with its kernel running: none leaves the kernel behind.
TEST(Program, EveryWayOutStopsTheKernel) {
  platform::PosixProcessRunner runner;
  auto has_xvfb = runner.run({"sh", "-c", "command -v Xvfb"}, {});
  // The shell's "command -v" ends with a code other than 0 when Xvfb is not on the path, and the
  // test is then skipped, not failed.
  if (!has_xvfb.ok() || has_xvfb->exit_code != 0) GTEST_SKIP() << "no Xvfb: the case needs a display server of its own to end";
  struct Way {
    const char* what;
    // Which signal the display gets depends on the next field: SIGKILL when the program gets none,
    // SIGTERM when it gets one.
    bool kill_display;
    int signal;  // sent to the program; 0: none
  };
  const Way ways[] = {
      {"the display server is killed", true, 0},
      {"SIGTERM to the program and its display together, as to a process group", true, SIGTERM},
      {"SIGHUP, the session hanging up", false, SIGHUP},
  };
  const std::string exe = std::string(ZEPHLIN_BINARY_DIR) + "/zephlin";
  // The target of the imported node, so that connecting needs nothing beyond this machine. One
  // serves all the rounds.
  test::LoopbackProxy node;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    // A new folder for each round, which also keeps kernels_of from finding a kernel of an earlier
    // round.
    test::TempDir dir;
    for (const char* d : {"data", "config", "run", "home"}) std::filesystem::create_directories(dir.path() / d);
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    // A display of this case's own, so that ending it touches nothing else.
    std::mutex m;
    std::condition_variable cv;
    std::string display, banner;
    platform::SpawnOptions xo;
    xo.on_stdout_line = [&](std::string_view line) {
      std::lock_guard<std::mutex> g(m);
      // Only the first line counts. With -displayfd 1, Xvfb picks a free display and writes its
      // number to stdout, so "99" becomes ":99".
      if (display.empty()) display = ":" + std::string(line);
      cv.notify_all();
    };
    auto xvfb = runner.spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x820x24", "-nolisten", "tcp"}, xo);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    {
      std::unique_lock<std::mutex> g(m);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return !display.empty(); })) << "Xvfb named no display";
    }
    // Shared by the setup calls and the program, so that what the calls store is what the program
    // finds when it starts.
    std::map<std::string, std::string> env = {{"HOME", (dir.path() / "home").string()},
                                              {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                              {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                              {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                              {"GSETTINGS_BACKEND", "memory"},
                                              {"DISPLAY", display}};
    platform::RunOptions ro;
    ro.extra_env = env;
    ro.timeout = std::chrono::milliseconds(30000);
    // Hands one command as a single JSON argument to zephlin-invoke and waits for it; true only if
    // it ran and ended with code 0. It is used before the program itself is started.
    auto invoke = [&](const nlohmann::json& call) {
      auto r = runner.run({std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", call.dump()}, ro);
      return r.ok() && r->exit_code == 0;
    };
    // Free ports keep the kernel from colliding with others in use, and systemProxy false leaves
    // the machine's proxy settings alone.
    ASSERT_TRUE(invoke({{"cmd", "update_settings"},
                        {"args", {{"patch", {{"mixedPort", test::free_port()}, {"clashPort", test::free_port()},
                                             {"systemProxy", false}, {"firstRunSeen", true}}}}}}));
    // The braces matter: a list made only of pairs with a text first becomes a JSON object, and
    // the extra pair around it makes "nodes" an array holding that one object.
    ASSERT_TRUE(invoke({{"cmd", "import_nodes"},
                        {"args", {{"nodes", {{{"id", "n1"}, {"name", "本地"}, {"type", "socks"}, {"server", "127.0.0.1"},
                                              {"port", node.port()}}}}}}}));
    platform::SpawnOptions o;
    o.extra_env = env;
    o.on_stdout_line = [&](std::string_view line) {
      std::lock_guard<std::mutex> g(m);
      if (line.rfind("zephlin test bridge: ", 0) == 0) banner = std::string(line);
      cv.notify_all();
    };
    auto child = runner.spawn({exe, "--test-bridge", "--minimized"}, o);
    ASSERT_TRUE(child.ok()) << child.error();
    {
      std::unique_lock<std::mutex> g(m);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return !banner.empty(); })) << "no banner";
    }
    std::smatch sm;
    std::regex re(R"(^zephlin test bridge: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$)");
    ASSERT_TRUE(std::regex_match(banner, sm, re)) << banner;
    httplib::Client c("127.0.0.1", std::stoi(sm[1]));
    // Longer than in the other tests, as this request has to bring up a kernel before it is
    // answered.
    c.set_read_timeout(60, 0);
    auto connected = c.Post("/__bridge/invoke", {{"x-zephlin-bridge-token", sm[2].str()}}, R"({"cmd":"connect","args":{"input":{}}})",
                            "application/json");
    ASSERT_TRUE(connected) << "no answer to connect";
    ASSERT_NE(connected->body.find("\"ok\""), std::string::npos) << connected->body;
    // Looked at once, without polling, so it relies on connect answering only when the kernel
    // runs. It also gives the last check its meaning: with no kernel ever started, finding none
    // left would prove nothing.
    ASSERT_FALSE(kernels_of(dir.path()).empty()) << "connected, yet no kernel of this data folder runs";

    if (way.kill_display) {
      // In the first row the display dies by SIGKILL with no chance to say goodbye; in the second
      // it gets SIGTERM just before the program does.
      ASSERT_TRUE((*xvfb)->send_signal(way.signal ? SIGTERM : SIGKILL).ok());
    }
    // Skipped in the first row, where losing the display is the program's only cue to end.
    if (way.signal) {
      ASSERT_TRUE((*child)->send_signal(way.signal).ok());
    }
    // Only the end itself is required; the exit code is left open for these ways out.
    auto end = (*child)->wait(std::chrono::milliseconds(30000));
    ASSERT_TRUE(end) << "the program did not end";
    // The kernel's own exit after its stop signal may take a moment: looked for until it is gone.
    std::vector<int> left = kernels_of(dir.path());
    // At most 100 rounds of 100 ms, about 10 seconds, and left early once the list is empty.
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = kernels_of(dir.path());
    }
    // Comes before the check so that a failing round leaves no kernel running. The list keeps its
    // entries, so the check still reports them.
    for (int pid : left) ::kill(pid, SIGKILL);  // ours: started for this case's data folder
    EXPECT_TRUE(left.empty()) << "the kernel outlived the program";
    (void)(*xvfb)->send_signal(SIGKILL);
    (void)(*xvfb)->wait(std::chrono::milliseconds(10000));
  }
}

}  // namespace
}  // namespace zephlin::app
