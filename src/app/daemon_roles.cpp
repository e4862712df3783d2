#include "app/daemon_roles.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "app/roles.hpp"
#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_state.hpp"
#include "core/kernel/daemon/server.hpp"
#include "core/kernel/daemon/unit.hpp"
#include "platform/capabilities.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/folder_lock.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/linux/proc_table.hpp"
#include "platform/route_table.hpp"
#include "platform/linux/tcp_loopback.hpp"
#include "platform/paths.hpp"
#include "util/sleeper.hpp"
#include "util/time_util.hpp"

namespace zephlin::app {
namespace {

std::filesystem::path own_exe_path() {
  auto exe = platform::own_executable();
  return exe.ok() ? *exe : std::filesystem::path("zephlin");
}

// Filled before the handlers are set, only read in them.
char g_socket_file[4096];
char g_token_file[4096];

extern "C" void on_stop_signal(int sig) {
  // Only what is safe in a handler: the files go, then the signal does what it would have done.
  ::unlink(g_socket_file);
  ::unlink(g_token_file);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A stopped daemon (systemctl stop sends SIGTERM) leaves no socket or token behind.
void remove_files_on_stop(const std::filesystem::path& data_dir) {
  const std::string sock = daemon::socket_path(data_dir).string();
  const std::string token = (daemon::runtime_dir(data_dir) / "daemon.token").string();
  if (sock.size() >= sizeof g_socket_file || token.size() >= sizeof g_token_file) return;
  std::memcpy(g_socket_file, sock.c_str(), sock.size() + 1);
  std::memcpy(g_token_file, token.c_str(), token.size() + 1);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

[[noreturn]] void core_daemon(const std::filesystem::path& data_dir) {
  // The kernel gets what a TUN device needs and nothing more, whoever started the daemon.
  if (auto st = platform::keep_only_net_capabilities(); !st.ok()) {
    std::cerr << "[core-daemon] " << st.error() << "\n";
    std::_Exit(2);
  }
  // One daemon writes a folder's runtime files and runs its kernel: a second one is refused before it
  // writes anything. Held for the daemon's life (it ends by exiting), in the runtime folder checked first.
  if (auto own = daemon::check_own_folders(data_dir); !own.ok()) {
    std::cerr << "[core-daemon] " << own.error() << "\n";
    std::_Exit(2);
  }
  auto lock = platform::FolderLock::acquire(daemon::runtime_dir(data_dir), "zephlin --core-daemon",
                                            platform::kDaemonLockFile);
  if (!lock.ok()) {
    std::cerr << "[core-daemon] " << lock.error() << "\n";
    std::_Exit(2);
  }
  daemon::HostServices hs;
  hs.runner = std::make_shared<platform::PosixProcessRunner>();
  hs.processes = std::make_shared<platform::ProcTable>();
  hs.http = std::shared_ptr<platform::HttpClient>(platform::make_curl_http_client());
  hs.clock = &util::system_clock();
  hs.sleeper = &util::real_sleeper();
  hs.kernel = daemon::kernel_binary(own_exe_path());
  hs.routes = platform::make_netlink_route_table();
  static daemon::DaemonState host(std::move(hs), data_dir);
  daemon::DaemonRun run;
  run.host = &host;
  run.listen = [](const std::filesystem::path& socket) { return platform::listen_unix(socket); };
  run.exit = [](int code) { std::_Exit(code); };
  remove_files_on_stop(data_dir);
  daemon::run_daemon(std::move(run));
}

daemon::Unit system_unit() {
  daemon::UnitServices u;
  u.runner = std::make_shared<platform::PosixProcessRunner>();
  u.http = std::shared_ptr<platform::HttpClient>(platform::make_curl_http_client());
  u.sleeper = &util::real_sleeper();
  return daemon::Unit(std::move(u));
}

}  // namespace

std::filesystem::path data_dir_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--data-dir") return args[i + 1];
  return daemon::data_dir(platform::process_env());
}

std::optional<int> run_daemon_roles(const std::vector<std::string>& args) {
  switch (select_role(args)) {
    case Role::desktop:
      return std::nullopt;
    case Role::core_daemon:
      core_daemon(data_dir_from_args(args));
    case Role::install_core_daemon: {
      auto st = system_unit().install(own_exe_path(), data_dir_from_args(args), true);
      if (st.ok()) return 0;
      std::cerr << "[install-core-daemon] " << st.error() << "\n";
      return 2;
    }
    case Role::uninstall_core_daemon: {
      auto st = system_unit().uninstall(data_dir_from_args(args));
      if (st.ok()) return 0;
      std::cerr << "[uninstall-core-daemon] " << st.error() << "\n";
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace zephlin::app
