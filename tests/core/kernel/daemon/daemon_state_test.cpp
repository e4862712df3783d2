// The daemon's kernel against the real kernel (and the kernel double for a hung API and a kernel that
// ignores SIGTERM): reuse, replace, and an orphan of ours taken over by "/start".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "core/kernel/daemon/config_guard.hpp"
#include "core/kernel/daemon/daemon_state.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/linux/proc_table.hpp"
#include "support/free_port.hpp"
#include "support/kernel_double.hpp"
#include "support/temp_dir.hpp"
#include "util/sleeper.hpp"
#include "util/time_util.hpp"

namespace zephlin::daemon {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

// Asks the system's process table instead of the host, so a test can check what the host says
// about a pid against what is really there.
bool running(std::uint32_t pid) {
  platform::ProcTable t;
  return t.alive(static_cast<int>(pid));
}

// Waits for an outside process (the kernel coming up, going away), never for a loop of ours.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  // Counts only the sleeps, not the time f takes: 10 s means 500 tries 20 ms apart, and a probe
  // that itself waits for a timeout stretches the total beyond the limit.
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A last look after the final sleep, so a condition that came true during it still counts; with
  // a limit of zero this is the only try.
  return f();
}

// Runs a DaemonState on real processes, HTTP and time inside a temporary folder. A test may first
// swap the executable with use_double, then calls make_host, and only then starts a kernel; the
// destructor ends whatever the host still runs.
class KernelHost : public ::testing::Test {
 protected:
  KernelHost() {
    // A copy of its own: the host ends every other kernel of this executable as a leftover.
    kernel = dir / "app" / "vendor" / "sing-box" / "zephlin-core";
    // copy_file does not create missing parent folders, so they have to exist first.
    std::filesystem::create_directories(kernel.parent_path());
    std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, kernel);
  }
  // The kernel double in the real kernel's place, for a fault the real one cannot show.
  void use_double() {
    // The constructor has already put the real kernel here, so without overwrite_existing the copy
    // would fail. Call it before a kernel starts from this path: Linux refuses to write to an
    // executable that is running.
    std::filesystem::copy_file(ZEPHLIN_KERNEL_DOUBLE_PATH, kernel, std::filesystem::copy_options::overwrite_existing);
  }
  // Kept out of the constructor so that a test can choose the executable and the kernel's
  // environment first. The variables in env are how the double is told which fault to show.
  void make_host(std::map<std::string, std::string> env = {}) {
    HostServices s;
    s.runner = std::make_shared<platform::PosixProcessRunner>();
    s.processes = std::make_shared<platform::ProcTable>();
    s.http = std::shared_ptr<platform::HttpClient>(platform::make_curl_http_client());
    s.clock = &util::system_clock();
    s.sleeper = &util::real_sleeper();
    s.kernel = kernel;
    s.kernel_env = std::move(env);
    // Short limits keep the fault tests quick: one has a kernel that does not leave on SIGTERM,
    // the other an API that does not answer, and both have to run into their limit.
    s.stop_wait = 300ms;
    s.api_timeout = 400ms;
    host = std::make_unique<DaemonState>(std::move(s), dir / "data");
  }
  // Both ports are fixed for the life of the fixture, so two calls with the same level give equal
  // configurations and a different level is the only change between them.
  json config(const std::string& level = "info") {
    return {{"log", {{"level", level}}},
            {"inbounds", json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}})},
            {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
            {"route", {{"rules", json::array({{{"domain", {"a.test"}}, {"outbound", "direct"}, {"hits", 3}}})}}},
            {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}, {"secret", "s"}}}}}};
  }
  // Only a real answer counts; an API that hangs and one that cannot be asked both give false.
  bool api_up() { return host->kernel_api_alive() == ApiAlive::alive; }
  // Compares the start of each message from the first log entry on, so a test can leave out a
  // variable tail. Earlier messages of the same test match too, which is why the expected texts
  // carry the pid where it matters.
  bool logged(const std::string& start) {
    for (const auto& l : host->logs_after(0).first)
      if (l.message.rfind(start, 0) == 0) return true;
    return false;
  }
  std::filesystem::path runtime() { return dir / "data" / "runtime"; }
  // The destructor body runs before the members go, so the kernel is stopped while its folder
  // still exists. The host is null when a test ended before make_host.
  ~KernelHost() override {
    if (host) host->stop_all();
  }

  // Declared first and therefore destroyed last, after the host that works inside it.
  test::TempDir dir;
  std::filesystem::path kernel;
  std::uint16_t mixed = test::free_port();
  std::uint16_t api = test::free_port();
  std::unique_ptr<DaemonState> host;
};

// Three starts on one host: the second differs only in a member the kernel never sees and must
// return the same pid, the third changes the log level and must return a new one.
TEST_F(KernelHost, SameConfigurationReusesTheKernelAndAChangedOneReplacesIt) {
  make_host();
  auto first = host->start_kernel(config());
  ASSERT_TRUE(first.ok()) << first.error();
  // Lets the API come up first, so that the next start judges a kernel that answers and the
  // configuration alone decides.
  ASSERT_TRUE(eventually([&] { return api_up(); }));
  EXPECT_EQ(test::read_file(runtime() / "kernel.pid"), std::to_string(*first));
  EXPECT_EQ(test::read_file(runtime() / "kernel.desired"), "1");

  // hits goes from 3 to 99. If it took part in the comparison, a mere counter would restart the
  // kernel and cut its connections.
  json same = config();
  same["route"]["rules"][0]["hits"] = 99;  // our own member, cleaned before the comparison
  auto again = host->start_kernel(same);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(logged("sing-box 已在运行且配置一致，复用 pid=" + std::to_string(*first)));

  auto other = host->start_kernel(config("warn"));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(*other, *first);
  EXPECT_TRUE(logged("替换运行中的 sing-box pid=" + std::to_string(*first) + "（配置已变更）"));
  // The end of the old process is polled for, since it may still be visible for a moment after the
  // start returns.
  EXPECT_TRUE(eventually([&] { return !running(*first); }));
  auto st = host->kernel_status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid, *other);
  // Reads the memory of the new pid, which works only if that pid belongs to a live process.
  EXPECT_TRUE(host->process_memory_mb(*other).has_value());
}

// Both starts use the same configuration, so the silent API is the only reason left to replace the
// kernel.
TEST_F(KernelHost, AKernelWhoseApiHangsIsRestarted) {
  use_double();
  make_host({{test::kernel_double::kApiHangs, "1"}});
  // Succeeds although the API never answers: a start does not depend on it. For the same reason
  // there is no wait for api_up here, which would only run out.
  auto first = host->start_kernel(config());
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = host->start_kernel(config());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(logged("sing-box pid=" + std::to_string(*first) + " 无响应（Clash API 超时），按卡死重启"));
  EXPECT_EQ(test::read_file(runtime() / "kernel.desired"), "1") << "a replacement keeps the kernel wanted";
}

// stop_all asks with SIGTERM first; the double ignores it, so the host has to wait, log the delay
// and then end the process by force.
TEST_F(KernelHost, AKernelThatIgnoresSigtermIsKilledAfterTheWait) {
  use_double();
  make_host({{test::kernel_double::kIgnoreSigterm, "1"}});
  auto pid = host->start_kernel(config());
  ASSERT_TRUE(pid.ok()) << pid.error();
  // Makes sure the stop meets a kernel that is fully up and not one still starting.
  ASSERT_TRUE(eventually([&] { return api_up(); }));
  host->stop_all();
  EXPECT_TRUE(logged("sing-box 终止后未及时退出（可能卡在驱动调用）"));
  // Checked without polling: once stop_all returns, the process has to be gone already.
  EXPECT_FALSE(running(*pid));
  EXPECT_FALSE(host->kernel_status().running);
  EXPECT_FALSE(std::filesystem::exists(runtime() / "kernel.pid"));
  // A stop also withdraws the wish for a kernel, unlike a replacement, which leaves kernel.desired
  // at "1".
  EXPECT_FALSE(std::filesystem::exists(runtime() / "kernel.desired"));
}

// The host did not spawn this kernel and holds no handle to it, so it has to find the process,
// compare its configuration file with the requested one and then treat it like its own: pid file,
// status, memory and stop.
TEST_F(KernelHost, StartAdoptsAnOrphanOfOursThatRunsTheSameConfiguration) {
  make_host();
  // A kernel the desktop program started itself, on the same file.
  std::filesystem::create_directories(runtime());
  // The file holds the text kernel_manager makes of the configuration, not a plain dump of the
  // JSON, so that start_kernel finds it equal to what it is asked to run.
  auto text = kernel_manager::kernel_file_text(config());
  test::write_file(runtime() / "config.json", text);
  platform::PosixProcessRunner runner;
  // Started through a separate runner, so nothing in the host knows of it. -D comes before -c here
  // while the daemon's own command line has them the other way round, so recognising the process
  // must not depend on their order.
  auto orphan = runner.spawn({kernel.string(), "run", "-D", runtime().string(), "-c", (runtime() / "config.json").string()}, {});
  ASSERT_TRUE(orphan.ok()) << orphan.error();
  // An orphan that does not answer would be replaced, so its API has to be up before the start.
  ASSERT_TRUE(eventually([&] { return api_up(); }));
  auto pid = host->start_kernel(config());
  ASSERT_TRUE(pid.ok()) << pid.error();
  // The same pid proves that the process was taken over and no second one was started.
  EXPECT_EQ(static_cast<int>(*pid), (*orphan)->pid());
  EXPECT_TRUE(logged("/start 收养孤儿内核 pid=" + std::to_string(*pid) + "（配置一致）"));
  // The orphan wrote no pid file; adoption has to create it.
  EXPECT_EQ(test::read_file(runtime() / "kernel.pid"), std::to_string(*pid));
  auto st = host->kernel_status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid, *pid);
  EXPECT_TRUE(host->process_memory_mb(*pid).has_value());
  host->stop_all();
  EXPECT_TRUE(logged("sing-box stopped (adopted pid=" + std::to_string(*pid) + ")"));
  // The orphan is a child of this test, so the test has to collect its exit; a value within 5 s
  // shows that stop_all really ended it.
  EXPECT_TRUE((*orphan)->wait(5s).has_value());
}

// The orphan's file says "warn" and the start asks for "info", so the process must be ended and a
// new one take its place.
TEST_F(KernelHost, AnOrphanWithAnotherConfigurationIsEndedAndReplaced) {
  make_host();
  std::filesystem::create_directories(runtime());
  test::write_file(runtime() / "config.json", kernel_manager::kernel_file_text(config("warn")));
  platform::PosixProcessRunner runner;
  auto orphan = runner.spawn({kernel.string(), "run", "-D", runtime().string(), "-c", (runtime() / "config.json").string()}, {});
  ASSERT_TRUE(orphan.ok()) << orphan.error();
  // The message expected below covers both a different configuration and a dead API; with the API
  // answering, only the configuration can be the cause.
  ASSERT_TRUE(eventually([&] { return api_up(); }));
  auto pid = host->start_kernel(config());
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_NE(static_cast<int>(*pid), (*orphan)->pid());
  EXPECT_TRUE(logged("发现孤儿内核 pid=" + std::to_string((*orphan)->pid()) + "（配置不同或无响应），将替换"));
  EXPECT_TRUE(logged("清理残留的 sing-box 进程 pid=" + std::to_string((*orphan)->pid())));
  EXPECT_TRUE((*orphan)->wait(5s).has_value());
}

// Goes through the places where a configuration can name a file or folder for the kernel to write,
// plus tor's executable_path, which is refused because it would run another program.
TEST(DaemonConfiguration, FilesTheKernelWritesStayInTheDataFolder) {
  // Relative names resolve against base: "box.log" becomes /home/u/data/runtime/box.log and is
  // accepted, "../../u2/x.log" becomes /home/u/u2/x.log and is refused.
  const std::filesystem::path data = "/home/u/data", base = "/home/u/data/runtime";
  struct Case {
    const char* what;
    json config;
    std::string refused;  // the start of the refusal; "" when taken
  };
  // Wraps one tor outbound with the row's keys, so its refusals name outbounds[0].
  const auto tor = [](json extra) {
    json o = {{"type", "tor"}, {"tag", "t"}};
    o.update(extra);
    return json{{"outbounds", json::array({o})}};
  };
  const std::vector<Case> cases = {
      {"nothing written", {{"log", {{"level", "info"}}}}, ""},
      {"log to the standard streams", {{"log", {{"output", "stderr"}}}}, ""},
      {"log in the folder", {{"log", {{"output", "/home/u/data/kernel.log"}}}}, ""},
      {"log by a relative name", {{"log", {{"output", "box.log"}}}}, ""},
      {"log elsewhere", {{"log", {{"output", "/etc/cron.d/x"}}}}, "配置中的 log.output 会写到数据目录之外"},
      {"log climbing out", {{"log", {{"output", "../../u2/x.log"}}}}, "配置中的 log.output 会写到数据目录之外"},
      {"log not a text", {{"log", {{"output", 3}}}}, "配置中的 log.output 不是文本"},
      {"cache in the folder", {{"experimental", {{"cache_file", {{"enabled", true}, {"path", "/home/u/data/cache.db"}}}}}}, ""},
      {"cache by its default name", {{"experimental", {{"cache_file", {{"enabled", true}}}}}}, ""},
      {"cache elsewhere",
       {{"experimental", {{"cache_file", {{"enabled", true}, {"path", "/root/.bashrc"}}}}}},
       "配置中的 experimental.cache_file.path 会写到数据目录之外"},
      {"panel elsewhere",
       {{"experimental", {{"clash_api", {{"external_ui", "/usr/share/x"}}}}}},
       "配置中的 experimental.clash_api.external_ui 会写到数据目录之外"},
      {"acme without a folder",
       {{"inbounds", json::array({{{"type", "http"}, {"tls", {{"acme", {{"domain", {"a.test"}}}}}}}})}},
       "配置中的 inbounds[0].tls.acme.data_directory 未指定"},
      {"acme elsewhere",
       {{"inbounds", json::array({{{"type", "http"}, {"tls", {{"acme", {{"data_directory", "/var/lib/x"}}}}}}})}},
       "配置中的 inbounds[0].tls.acme.data_directory 会写到数据目录之外"},
      {"tor's own program", tor({{"executable_path", "/home/u/tor"}}), "配置中的 outbounds[0].executable_path 会以内核服务的网络权限运行另一个程序"},
      {"tor state elsewhere", tor({{"data_directory", "/tmp/tor"}}), "配置中的 outbounds[0].data_directory 会写到数据目录之外"},
      {"tor state in the folder", tor({{"data_directory", "tor"}}), ""},
      {"tailscale by its default", {{"endpoints", json::array({{{"type", "tailscale"}, {"tag", "ts"}}})}}, ""},
      {"tailscale elsewhere",
       {{"endpoints", json::array({{{"type", "tailscale"}, {"state_directory", "/srv/ts"}}})}},
       "配置中的 endpoints[0].state_directory 会写到数据目录之外"},
      {"derp keys elsewhere",
       {{"services", json::array({{{"type", "derp"}, {"config_path", "/etc/derp.key"}}})}},
       "配置中的 services[0].config_path 会写到数据目录之外"},
  };
  for (const auto& c : cases) {
    auto st = writes_stay_inside(c.config, data, base);
    if (c.refused.empty()) EXPECT_TRUE(st.ok()) << c.what << ": " << st.error();
    else {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().rfind(c.refused, 0), 0u) << c.what << ": " << st.error();
    }
  }
  // The default cache name is written where the kernel runs: outside the folder, it is refused.
  EXPECT_FALSE(writes_stay_inside({{"experimental", {{"cache_file", {{"enabled", true}}}}}}, data, "/").ok());
}

// By its text, data/logs/k.log lies inside the folder, but logs is a link and the file would land
// in outside. A comparison of path texts alone would accept it, so the check has to follow links,
// even for a file that does not exist yet.
TEST(DaemonConfiguration, ALinkInsideTheFolderPointingOutIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "data" / "runtime");
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "data" / "logs");
  auto st = writes_stay_inside({{"log", {{"output", (dir / "data" / "logs" / "k.log").string()}}}}, dir / "data",
                               dir / "data" / "runtime");
  EXPECT_FALSE(st.ok());
}

// The guard has to act inside start_kernel, before anything is written or run; the same host must
// then still accept a corrected configuration.
TEST_F(KernelHost, AConfigurationWritingOutsideTheFolderIsNotStarted) {
  make_host();
  json c = config();
  // A sibling of data: within the temporary folder, yet outside the one the kernel may write to.
  c["log"]["output"] = (dir / "elsewhere.log").string();
  auto r = host->start_kernel(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "配置中的 log.output 会写到数据目录之外，内核服务拒绝: " + (dir / "elsewhere.log").string());
  EXPECT_FALSE(host->kernel_status().running);
  // The refused configuration is not left on disk, where a later start or API probe would read it.
  EXPECT_FALSE(std::filesystem::exists(runtime() / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.log"));
  // A relative name lands in the runtime folder, where the kernel runs.
  c["log"]["output"] = "kernel.log";
  auto ok = host->start_kernel(c);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The kernel creates this file itself some time after the start has returned, so it is polled
  // for.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(runtime() / "kernel.log"); }));
}

}  // namespace
}  // namespace zephlin::daemon
