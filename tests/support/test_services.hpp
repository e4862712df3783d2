#pragma once
// The services of an application state under test: the given folder, an in-memory credential store,
// a fake autostart, the Chinese interface language and the test's log; no system proxy, DNS or
// kernel service to change (a fake daemon); the real clock, ids, waits, processes and downloads. Tests replace what
// they need.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/outbound.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "platform/dns_switch.hpp"
#include "platform/env.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_net_probe.hpp"
#include "support/fake_route_table.hpp"
#include "platform/socket_table.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/linux/proc_table.hpp"
#include "platform/linux/tcp_loopback.hpp"
#include "platform/paths.hpp"
#include "platform/system_proxy.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_secret_backend.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/sleeper.hpp"
#include "util/time_util.hpp"

namespace zephlin::test {

template <class T>
std::shared_ptr<T> unowned(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

inline AppServices test_services(const std::filesystem::path& data_dir, util::Logger* log = nullptr) {
  AppServices s;
  s.data_dir = data_dir;
  s.secrets = std::make_shared<FakeSecretBackend>();
  s.autostart = std::make_shared<FakeAutostart>();
  s.languages = [] { return std::vector<std::string>{"zh-CN"}; };
  s.log = log ? log : &util::stderr_logger();
  s.http = platform::make_curl_http_client();
  s.clock = unowned<const util::Clock>(util::system_clock());
  s.ids = unowned(util::random_ids());
  s.random = unowned(util::system_random());
  s.sleeper = unowned(util::real_sleeper());
  s.runner = std::make_shared<platform::PosixProcessRunner>();
  s.processes = std::make_shared<platform::ProcTable>();
  s.proxy = std::make_shared<platform::UnsupportedSystemProxy>();
  s.dns = std::make_shared<platform::UnsupportedDns>();
  s.daemon = std::make_shared<FakeDaemon>();
  s.is_elevated = [] { return false; };
  auto exe = platform::own_executable();
  s.kernel_path = platform::kernel_path(platform::process_env(), exe.ok() ? *exe : std::filesystem::path());
  const KernelJudge judge = config::outbound::kernel_judge();
  s.node_run_rules = judge.rules;
  s.node_runs = judge.runs;
  s.ip_echo_url = endpoints::kIpEcho;
  s.env = platform::process_env();
  s.net = platform::make_posix_net_probe();
  s.sockets = platform::make_proc_socket_table();
  s.routes = std::make_shared<FakeRouteTable>();
  s.listen_callback = [] { return platform::listen_loopback(0); };
  return s;
}

}  // namespace zephlin::test
