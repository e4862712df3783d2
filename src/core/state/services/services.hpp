#pragma once
// Every service the application state works with. All are required (autostart and the browser opener aside,
// and the cloud deployment and public services, which are configuration): src/app builds the real ones,
// tests their fakes; a state given an empty member refuses to start instead of reaching for a default.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/state/endpoints/endpoints.hpp"
#include "platform/env.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class SecretBackend;
class Autostart;
class HttpClient;
class ProcessRunner;
class ProcessTable;
class SystemProxy;
class DnsSwitch;
class Opener;
class NetProbe;
class SocketTable;
class RouteTable;
class LoopbackListener;
class CaptchaWindow;
}  // namespace zephlin::platform
namespace zephlin::util {
class Logger;
class Clock;
class IdSource;
class RandomSource;
class Sleeper;
}  // namespace zephlin::util
namespace zephlin::kernel_manager {
class Daemon;
}

namespace zephlin {

struct ProxyNode;

struct AppServices {
  // The folder the state works on; empty keeps everything in memory (tests).
  std::filesystem::path data_dir;
  std::shared_ptr<platform::SecretBackend> secrets;
  // Log-in start; the one member that may be empty: where the desktop has no autostart folder the
  // setting is kept without one.
  std::shared_ptr<platform::Autostart> autostart;
  // The desktop's preferred interface languages, best first.
  std::function<std::vector<std::string>()> languages;
  util::Logger* log = nullptr;  // outlives the state
  std::shared_ptr<platform::HttpClient> http;
  // Time, ids and fixed waits of every store, command and the kernel manager.
  std::shared_ptr<const util::Clock> clock;
  std::shared_ptr<util::IdSource> ids;
  std::shared_ptr<util::RandomSource> random;
  std::shared_ptr<util::Sleeper> sleeper;
  // The kernel process, the system proxy and DNS, and the elevated kernel service.
  std::shared_ptr<platform::ProcessRunner> runner;
  std::shared_ptr<platform::ProcessTable> processes;
  std::shared_ptr<platform::SystemProxy> proxy;
  std::shared_ptr<platform::DnsSwitch> dns;
  std::shared_ptr<kernel_manager::Daemon> daemon;
  std::function<bool()> is_elevated;
  std::filesystem::path kernel_path;
  // What decides whether the kernel can run a node, kept with each node the list takes: the rules'
  // version and the test (see KernelJudge). Empty: nodes are kept undecided.
  std::uint32_t node_run_rules = 0;
  std::function<bool(const ProxyNode&)> node_runs;
  // The public IP-echo service of verify_connection (plain-text answer, no path).
  std::string ip_echo_url;
  // The development invoker's test switches: downloads, verify_connection and the kernel API calls
  // may reach loopback servers; every other host check stays as in production.
  bool allow_loopback_downloads = false;
  bool allow_loopback_targets = false;
  // Name resolution and port checks of the network tests.
  std::shared_ptr<platform::NetProbe> net;
  // Listening sockets, own addresses and the firewall, for the diagnostics.
  std::shared_ptr<platform::SocketTable> sockets;
  // The TUN device and the routes into it, read back to tell whether TUN mode really carries traffic.
  std::shared_ptr<platform::RouteTable> routes;
  // The public services the leak test asks; tests point them at loopback servers.
  endpoints::PublicServices public_services;
  // The cloud account's deployment; the table of defaults when none is given. Tests that point it at
  // loopback servers set allow_loopback_cloud as well.
  std::optional<endpoints::CloudEndpoints> cloud_endpoints;
  bool allow_loopback_cloud = false;
  // The browser of the sign-in; may be empty: opening an address then fails.
  std::shared_ptr<platform::Opener> url_opener;
  // The human check's window; may be empty (no desktop): a guest identity then cannot be made.
  std::shared_ptr<platform::CaptchaWindow> captcha_window;
  // The process environment (the computer's name).
  platform::EnvLookup env;
  // Where the browser comes back to after a sign-in.
  std::function<util::Result<std::unique_ptr<platform::LoopbackListener>>()> listen_callback;
};

// The name of the first required member left empty, or none.
std::optional<std::string> missing_service(const AppServices& services);

}  // namespace zephlin
