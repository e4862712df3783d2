// The daemon and its real kernel under what the unit's sandbox makes of the file system: every mount
// read-only but the data folder, /dev/net/tun the one real device used. A TUN configuration still
// starts, brings its device up and writes its files in the data folder. The namespaces are the
// test's own (a network namespace, a mount namespace of the daemon's), nothing of the machine changes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/kernel/daemon/client.hpp"
#include "core/kernel/daemon/daemon.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "support/free_port.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Starts the daemon in the namespace with / read-only (recursively), the data folder bound over
// itself writable, and `tun_node` as /dev/net/tun. Its pid, or -1.
pid_t spawn_sandboxed(const NetNs& ns, const fs::path& exe, const fs::path& data, const fs::path& tun_node) {
  const std::string exe_s = exe.string(), data_s = data.string(), tun_s = tun_node.string();
  const std::string netns = "/var/run/netns/" + ns.name();
  std::vector<char*> args{const_cast<char*>(exe_s.c_str()), const_cast<char*>("--core-daemon"),
                          const_cast<char*>("--data-dir"), const_cast<char*>(data_s.c_str()), nullptr};
  const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setns(fd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(126);
    (void)::umount2("/sys", MNT_DETACH);
    (void)::mount("sysfs", "/sys", "sysfs", 0, nullptr);
    if (::mount(tun_s.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(data_s.c_str(), data_s.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(126);
    mount_attr ro{};
    ro.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &ro, sizeof ro) != 0) ::_exit(125);
    mount_attr rw{};
    rw.attr_clr = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, data_s.c_str(), 0, &rw, sizeof rw) != 0) ::_exit(125);
    // /dev and /proc stay writable under the unit's settings too.
    for (const char* api : {"/dev", "/proc"}) (void)::mount_setattr(AT_FDCWD, api, 0, &rw, sizeof rw);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
  return pid;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(DaemonSandbox, ATunKernelStartsWithTheSystemReadOnlyButTheDataFolder) {
  if (auto why = netns_unavailable()) GTEST_SKIP() << "sandbox test not run: " << *why;
  TempDir dir;
  const fs::path app = dir / "app", data = dir / "data";
  fs::create_directories(app / "vendor" / "sing-box");
  fs::create_directories(data);
  fs::copy_file(ZEPHLIN_BINARY_DIR "/zephlin", app / "zephlin");
  fs::copy_file(ZEPHLIN_KERNEL_PATH, app / "vendor" / "sing-box" / "zephlin-core");
  const fs::path tun_node = dir / "tun";
  ASSERT_EQ(::mknod(tun_node.c_str(), S_IFCHR | 0600, makedev(10, 200)), 0) << std::strerror(errno);
  NetNs ns("zl" + std::to_string(::getpid() % 100000) + "s");
  if (!ns.ok()) GTEST_SKIP() << "cannot make a namespace: " << ns.error();

  const pid_t daemon = spawn_sandboxed(ns, app / "zephlin", data, tun_node);
  ASSERT_GT(daemon, 0);
  auto http = platform::make_curl_http_client();
  if (!eventually([&] { return zephlin::daemon::is_alive(*http, data); })) {
    int status = 0;
    const bool ended = ::waitpid(daemon, &status, WNOHANG) == daemon;
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 125)
      GTEST_SKIP() << "this kernel cannot make mounts read-only (mount_setattr)";
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    FAIL() << "the sandboxed daemon never answered";
  }
  // Seen through the daemon's own mounts: the data folder takes a file, the folder beside it does not.
  auto write_error = [&](const fs::path& folder) {
    const fs::path probe = "/proc/" + std::to_string(daemon) + "/root" + (folder / "probe").string();
    const int f = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (f < 0) return errno;
    ::close(f);
    return 0;
  };
  EXPECT_EQ(write_error(data), 0);
  EXPECT_EQ(write_error(app), EROFS) << "the sandbox is not in place";
  const json config = {
      {"log", {{"level", "info"}}},
      {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "zsb0"},
                                 {"address", {"172.19.0.1/30"}}, {"auto_route", true}, {"stack", "system"}},
                                {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", free_port()}}})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"final", "direct"}}},
      {"experimental", {{"cache_file", {{"enabled", true}}}}}};
  auto pid = zephlin::daemon::request_start(*http, data, config);
  EXPECT_TRUE(pid.ok()) << pid.error();
  EXPECT_TRUE(eventually([&] { return ns.ip({"link", "show", "zsb0", "up"}); })) << "no TUN device came up";
  EXPECT_TRUE(eventually([&] { return fs::exists(data / "runtime" / "cache.db"); })) << "its cache is written";
  auto st = zephlin::daemon::query_status(*http, data);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->running) << "the kernel stays up";
  // The kernel's line reaches the daemon's log through a pipe, maybe after the device is up.
  std::string log;
  EXPECT_TRUE(eventually([&] {
    log.clear();
    if (auto logs = zephlin::daemon::fetch_logs(*http, data, 0); logs.ok())
      for (const auto& e : logs->entries) log += e.message + "\n";
    return log.find("inbound/tun[tun-in]: started at") != std::string::npos;
  })) << log;

  EXPECT_TRUE(zephlin::daemon::post(*http, data, "/shutdown", json::object()).ok());
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(daemon, &status, WNOHANG) == daemon; }));
}

}  // namespace
}  // namespace zephlin::test
