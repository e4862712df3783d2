// The daemon role of the real executable: its routes over its socket, "/shutdown" and SIGTERM, and the
// desktop program connecting with a TUN configuration through it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/headless.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/daemon/client.hpp"
#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/service.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/linux/proc_table.hpp"
#include "support/fake_process_runner.hpp"
#include "support/fake_system.hpp"
#include "support/free_port.hpp"
#include "support/kernel_double.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
namespace daemon_client = zephlin::daemon;

// Waits for the daemon process to come up, never for a loop of ours.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The first word after "Key:" in /proc/<pid>/status.
std::string status_field(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) {
      auto b = line.find_first_not_of(" \t", key.size() + 1);
      return b == std::string::npos ? std::string() : line.substr(b);
    }
  return {};
}

class DaemonRole : public ::testing::Test {
 protected:
  DaemonRole() {
    // An install folder of its own: the daemon ends every other kernel of its executable.
    std::filesystem::create_directories(app / "vendor" / "sing-box");
    std::filesystem::copy_file(ZEPHLIN_BINARY_DIR "/zephlin", app / "zephlin");
    // The kernel double: the real kernel without the tun device it may not make on a shared machine.
    std::filesystem::copy_file(ZEPHLIN_KERNEL_DOUBLE_PATH, app / "vendor" / "sing-box" / "zephlin-core");
  }
  ~DaemonRole() override {
    if (daemon && daemon->is_running()) {
      (void)daemon_client::post(*http, data, "/shutdown", json::object());
      if (!daemon->wait(5s)) (void)daemon->kill();
    }
  }
  void start_daemon(std::map<std::string, std::string> env = {}) {
    platform::SpawnOptions o;
    o.extra_env = std::move(env);
    o.on_stderr_line = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(m);
      stderr_lines.emplace_back(l);
    };
    auto c = runner.spawn({(app / "zephlin").string(), "--core-daemon", "--data-dir", data.string()}, o);
    ASSERT_TRUE(c.ok()) << c.error();
    daemon = std::move(c).value();
    ASSERT_TRUE(eventually([&] { return daemon_client::is_alive(*http, data); })) << "the daemon never answered";
  }
  std::vector<std::string> daemon_log() {
    std::vector<std::string> out;
    auto logs = daemon_client::fetch_logs(*http, data, 0);
    if (logs.ok())
      for (const auto& e : logs->entries) out.push_back(e.message);
    return out;
  }

  TempDir dir;
  std::filesystem::path app = dir / "app";
  std::filesystem::path data = dir / "data";
  platform::PosixProcessRunner runner;
  std::unique_ptr<platform::HttpClient> http = platform::make_curl_http_client();
  std::unique_ptr<platform::ChildProcess> daemon;
  std::mutex m;
  std::vector<std::string> stderr_lines;
};

TEST_F(DaemonRole, ServesItsRoutesBehindTheTokenAndEndsOnShutdown) {
  start_daemon();
  const auto socket = data / "runtime" / "daemon.sock";
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(mode_of(data / "runtime"), 0700u);
  EXPECT_EQ(mode_of(data / "runtime" / "daemon.token"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data / "runtime" / "daemon.port")) << "no TCP port at all";
  auto status = daemon_client::query_status(*http, data);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->running);
  // Without the token every path is refused.
  platform::HttpRequest bare;
  bare.url = "http://localhost/ping";
  bare.unix_socket = platform::HttpRequest::UnixSocket{socket.string(), static_cast<std::uint32_t>(::geteuid())};
  bare.policy = platform::HostPolicy::loopback_only();
  auto r = http->send(bare);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.response.status, 403);
  EXPECT_EQ(r.response.body, R"({"ok":false,"error":"forbidden"})");
  auto log = daemon_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "core daemon listening on " + socket.string());

  ASSERT_TRUE(daemon_client::post(*http, data, "/shutdown", json::object()).ok());
  auto ended = daemon->wait(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(socket)) << "nothing left to connect to";
  EXPECT_FALSE(std::filesystem::exists(data / "runtime" / "daemon.token"));
}

// A stop from outside (what systemctl stop sends) takes the socket and token away too, and the next
// start has a token of its own: the one seen before opens nothing.
TEST_F(DaemonRole, AStoppedDaemonLeavesNoSocketOrTokenAndTheNextHasANewToken) {
  start_daemon();
  const auto before = daemon_client::read_token(data);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(::kill(daemon->pid(), SIGTERM) == 0);
  ASSERT_TRUE(daemon->wait(5s).has_value());
  EXPECT_FALSE(std::filesystem::exists(data / "runtime" / "daemon.sock"));
  EXPECT_FALSE(std::filesystem::exists(data / "runtime" / "daemon.token"));
  EXPECT_FALSE(daemon_client::is_alive(*http, data));

  start_daemon();
  const auto after = daemon_client::read_token(data);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
  // The old token, presented on the new daemon's socket, is refused.
  write_file(data / "runtime" / "daemon.token", *before);
  ::chmod((data / "runtime" / "daemon.token").c_str(), 0600);
  EXPECT_EQ(daemon_client::post(*http, data, "/stop", json::object()).error(), "forbidden");
  write_file(data / "runtime" / "daemon.token", *after);
}

// What another local user did to the loopback daemon: take its old ports while it was stopped and
// wait for the program to hand over the token and the configuration. Nothing reaches those ports,
// neither while the daemon runs nor once it has stopped.
TEST_F(DaemonRole, AnotherUserOnTheOldPortsIsNeverContacted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to fork a child of a throw-away uid";
  int ready[2], done[2], result[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC) | ::pipe2(done, O_CLOEXEC) | ::pipe2(result, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    std::vector<pollfd> fds;
    for (int port = 17893; port <= 17908; ++port) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0)
        fds.push_back({fd, POLLIN, 0});
    }
    fds.push_back({done[0], POLLIN, 0});
    long taken = fds.size() > 1 ? 0 : -1;
    (void)::write(ready[1], "r", 1);
    while (taken >= 0 && ::poll(fds.data(), fds.size(), 30000) > 0 && !(fds.back().revents & POLLIN))
      for (std::size_t i = 0; i + 1 < fds.size(); ++i)
        if (fds[i].revents & POLLIN)
          if (int c = ::accept(fds[i].fd, nullptr, nullptr); c >= 0) ++taken;
    (void)::write(result[1], &taken, sizeof taken);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  start_daemon({{kernel_double::kTunWithoutDevice, "1"}});
  EXPECT_TRUE(daemon_client::query_status(*http, data).has_value());
  const json config = {{"inbounds", json::array({{{"type", "mixed"}, {"tag", "m"}, {"listen", "127.0.0.1"}, {"listen_port", free_port()}}})},
                       {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
  EXPECT_TRUE(daemon_client::request_start(*http, data, config).ok());
  EXPECT_TRUE(daemon_client::request_stop(*http, data).ok());
  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon->wait(5s).has_value());
  EXPECT_EQ(daemon_client::request_start(*http, data, config).error(), "内核服务未就绪");
  EXPECT_FALSE(daemon_client::is_alive(*http, data));

  (void)::write(done[1], "d", 1);
  long taken = -2;
  ASSERT_EQ(::read(result[0], &taken, sizeof taken), static_cast<ssize_t>(sizeof taken));
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1], result[0], result[1]}) ::close(fd);
  if (taken < 0) GTEST_SKIP() << "none of the old ports 17893..17908 was free here";
  EXPECT_EQ(taken, 0) << "connections reached the other user's listener";
}

// One daemon per data folder: a second one started on it is refused before it writes anything and
// names the one that holds the folder's runtime files; the folder is free again once that one ended.
TEST_F(DaemonRole, ASecondDaemonOnTheSameFolderIsRefusedAndNamesTheHolder) {
  start_daemon();
  const auto token = daemon_client::read_token(data);
  platform::RunOptions o;
  o.timeout = 20s;
  auto second = runner.run({(app / "zephlin").string(), "--core-daemon", "--data-dir", data.string()}, o);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->exit_code, 2);
  EXPECT_NE(second->stderr.find("数据目录正被另一个进程使用"), std::string::npos) << second->stderr;
  EXPECT_NE(second->stderr.find("pid " + std::to_string(daemon->pid())), std::string::npos) << second->stderr;
  EXPECT_NE(second->stderr.find("zephlin --core-daemon"), std::string::npos) << second->stderr;
  EXPECT_EQ(daemon_client::read_token(data), token) << "the refused one wrote nothing";
  EXPECT_TRUE(daemon_client::is_alive(*http, data)) << "the first one still serves";

  ASSERT_TRUE(daemon_client::post(*http, data, "/shutdown", json::object()).ok());
  ASSERT_TRUE(daemon->wait(5s).has_value());
  start_daemon();  // the lock went with its holder
  EXPECT_TRUE(daemon_client::is_alive(*http, data));
}

// The kernel holds network privileges: the daemon does not start one that would write outside the
// data folder or put firewall rules of its own in place.
TEST_F(DaemonRole, RefusesACacheOutsideTheDataFolderAndAutoRedirect) {
  start_daemon({{kernel_double::kTunWithoutDevice, "1"}});
  const auto outside = dir / "outside" / "ssm-cache.json";
  std::filesystem::create_directories(outside.parent_path());
  const json mixed = {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", free_port()}};
  struct Case {
    const char* what;
    json config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ssm-api cache_path outside",
       {{"inbounds", json::array({mixed})},
        {"services", json::array({{{"type", "ssm-api"}, {"tag", "ssm"}, {"listen", "127.0.0.1"}, {"listen_port", free_port()},
                                   {"servers", json::object()}, {"cache_path", outside.string()}}})}},
       "配置中的 services[0].cache_path 会写到数据目录之外，内核服务拒绝: " + outside.string()},
      {"auto_redirect",
       {{"inbounds", json::array({mixed, {{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}},
                                          {"auto_route", true}, {"auto_redirect", true}}})}},
       "配置中的 inbounds[1].auto_redirect 会改动系统防火墙，内核服务拒绝"},
  };
  for (const auto& c : cases) {
    auto r = daemon_client::request_start(*http, data, c.config);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    auto st = daemon_client::query_status(*http, data);
    ASSERT_TRUE(st.has_value()) << c.what;
    EXPECT_FALSE(st->running) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(outside)) << "nothing written outside";
  EXPECT_FALSE(std::filesystem::exists(data / "runtime" / "config.json")) << "never handed to a kernel";
}

TEST_F(DaemonRole, TheDesktopProgramConnectsWithATunConfigurationThroughIt) {
  start_daemon({{kernel_double::kTunWithoutDevice, "1"}});
  AppServices s = test_services(data);
  s.runner = std::make_shared<platform::PosixProcessRunner>();
  s.processes = std::make_shared<platform::ProcTable>();
  s.proxy = std::make_shared<FakeSystemProxy>();
  s.dns = std::make_shared<FakeDnsSwitch>();
  s.is_elevated = [] { return false; };
  s.kernel_path = app / "vendor" / "sing-box" / "zephlin-core";
  // The real client; the service unit's commands go to a runner that starts nothing.
  daemon::UnitServices u;
  u.runner = std::make_shared<FakeProcessRunner>();
  u.http = std::shared_ptr<platform::HttpClient>(platform::make_curl_http_client());
  u.sleeper = &util::real_sleeper();
  s.daemon = std::make_shared<daemon::Service>(u.http, std::make_shared<daemon::Unit>(u));
  app::Headless h(std::move(s));

  const auto api = free_port();
  json config = {
      {"log", {{"level", "info"}}},
      {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}, {"auto_route", true}, {"interface_name", "zephlin0"}},
                                {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", free_port()}}})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"final", "direct"}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}, {"secret", "s"}}}}}};
  auto answer = json::parse(util::dump_compact(h.call("connect", json{{"input", {{"config", config}}}})));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["tunActive"], true);
  auto& k = *h.state().kernel;
  auto st = daemon_client::query_status(*http, data);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->running);
  EXPECT_EQ(st->pid, k.process_status().pid);
  EXPECT_EQ(test::read_file(data / "runtime" / "kernel.desired"), "1");
  // The kernel holds the network capabilities and nothing else, whoever started the daemon.
  const std::string caps = "0000000000003400";  // CAP_NET_BIND_SERVICE, CAP_NET_ADMIN, CAP_NET_RAW
  for (int pid : {daemon->pid(), static_cast<int>(*st->pid)}) {
    EXPECT_EQ(status_field(pid, "CapEff"), caps) << pid;
    EXPECT_EQ(status_field(pid, "CapPrm"), caps) << pid;
    EXPECT_EQ(status_field(pid, "CapBnd"), caps) << pid;
  }
  // The daemon's kernel reports its TUN inbound up, and its lines reach the program's log.
  bool tun_up = false;
  std::string lines;
  for (const auto& line : daemon_log()) {
    tun_up = tun_up || line.find("inbound/tun[tun-in]: started at") != std::string::npos;
    lines += line + "\n";
  }
  EXPECT_TRUE(tun_up) << lines;

  auto off = json::parse(util::dump_compact(h.call("disconnect", json::object())));
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  st = daemon_client::query_status(*http, data);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->running);
  EXPECT_FALSE(std::filesystem::exists(data / "runtime" / "kernel.desired"));
}

}  // namespace
}  // namespace zephlin::test
