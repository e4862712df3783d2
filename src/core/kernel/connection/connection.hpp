#pragma once
// Connect, disconnect, re-apply and the connection views: the one place that switches the kernel,
// the system proxy and the DNS on and off together.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class JsonValue;
}  // namespace zephlin::util

namespace zephlin {
class AppState;
class AppHandle;
namespace platform {
class ProcessRunner;
class ProcessTable;
class SystemProxy;
class DnsSwitch;
class HttpClient;
}  // namespace platform
namespace kernel_manager {
class Daemon;
class KernelManager;
}  // namespace kernel_manager
namespace util {
class Sleeper;
class Clock;
}  // namespace util
namespace connect_input {
struct ConnectInput;
}
}  // namespace zephlin

namespace zephlin::connection {

class SystemSwitch;

// What the connection needs of the machine; tests hand in fakes. Empty members get safe defaults:
// the real process runner and /proc, no system proxy or DNS (reported as unsupported), the daemon of
// the data folder through systemctl and its loopback port,
// not elevated, the kernel beside the program.
struct ConnectionPlatform {
  std::shared_ptr<platform::ProcessRunner> runner;
  std::shared_ptr<platform::ProcessTable> processes;
  std::shared_ptr<platform::SystemProxy> proxy;
  std::shared_ptr<platform::DnsSwitch> dns;
  std::shared_ptr<kernel_manager::Daemon> daemon;
  std::shared_ptr<platform::HttpClient> http;
  util::Sleeper* sleeper = nullptr;
  const util::Clock* clock = nullptr;
  std::function<bool()> is_elevated;
  std::filesystem::path kernel_path;
  // The public IP-echo service of verify_connection (plain-text answer, no path).
  std::string ip_echo_url = "https://api.ipify.org";
  // Lets verify_connection and the kernel API calls reach loopback test servers.
  bool allow_loopback_targets = false;
};

// The generated configuration for the current stores, or why there is none. The generator lives a
// layer above; the application wires it in at start.
using ConfigGenerator = std::function<util::Result<util::Json>(AppState&)>;

// What connect made of one system setting it was asked to change: applied, or why not.
struct SystemChange {
  bool applied = false;
  std::optional<std::string> error;
};
// The system proxy and DNS changes of the running connection; none asked leaves the member empty.
struct SystemOutcome {
  std::optional<SystemChange> proxy;
  std::optional<SystemChange> dns;
};
util::OJson to_json(const std::optional<SystemChange>& c);

// Held by the application state: the system switch, the services and the one connection lock.
struct ConnectionServices {
  std::shared_ptr<SystemSwitch> system;
  std::shared_ptr<platform::HttpClient> http;
  std::string ip_echo_url;
  bool allow_loopback_targets = false;
  ConfigGenerator generate;
  // Registers the kernel groups the strategy engine drives; lives with the generator, whose group
  // names it must match. Nothing is registered when none is wired in.
  std::function<void(AppState&)> sync_engine;
  // Connect, disconnect and re-apply never overlap.
  std::mutex lock;
  // The configuration connect was handed ("input.config"): it stays the running source until
  // disconnect, whatever an edit or a stored override says. Under `lock`.
  std::optional<util::JsonValue> given_config;
  util::Guarded<SystemOutcome> system_outcome{"system_outcome"};
};

// Builds the kernel manager and connection services from a platform description; the platform's
// clock and sleeper, where it names them, take the place of the application's.
std::unique_ptr<kernel_manager::KernelManager> make_kernel_manager(const ConnectionPlatform& p,
                                                                   const std::filesystem::path& data_dir,
                                                                   const util::Clock& clock, util::Sleeper& sleeper);
std::unique_ptr<ConnectionServices> make_connection_services(const ConnectionPlatform& p,
                                                             const std::filesystem::path& data_dir);

struct ConnectResult {
  std::optional<std::string> node;  // the selected node id
  bool tun_active = false;
  SystemOutcome system;
};
util::OJson to_json(const ConnectResult& r);

util::Result<ConnectResult> connect(AppHandle* app, AppState& state, const connect_input::ConnectInput& input);
// Always false; never an error.
bool disconnect(AppHandle* app, AppState& state);

// switched_live: only selectors' picks changed and the kernel took them through its API, no restart.
enum class ReapplyOutcome { not_connected, unchanged, switched_live, reloaded, failed, no_configuration };
ReapplyOutcome reapply(AppHandle* app, AppState& state);

// The raw override "custom-config.json" of the data folder when it is a non-empty object.
std::optional<util::Json> load_custom_config(AppState& state);
// The kernel's "check" of a configuration: its message when it refuses it, nothing when it accepts it
// (or no kernel exists to ask).
std::optional<std::string> kernel_refusal(AppState& state, const util::Json& config);
// The generated configuration, or the generator's error (also when none is wired in).
util::Result<util::Json> build_effective_config(AppState& state);
// With block inspection on, an object configuration gets "log"."level" "debug".
util::Json apply_log_level(AppState& state, util::Json config);
// The same for a shared value: copied only when it changes.
util::JsonValue apply_log_level(AppState& state, util::JsonValue config);
std::string normalize_mode(const std::string& mode);
// The selector groups whose "default" alone differs between the running and the next configuration,
// each with the member the next one picks; nothing when anything else differs (or nothing does).
std::optional<std::vector<std::pair<std::string, std::string>>> selection_only_change(const util::Json& running,
                                                                                       const util::Json& next);

// At start-up: a kernel that still runs in the daemon becomes the current one, and the program is
// connected (the event "zephlin://connection" {"connected": true} when it was not). True when one
// was taken over.
bool adopt_running_kernel(AppHandle* app, AppState& state);

// After an unclean end (a record of changed system values and no kernel of ours running) the found
// values are put back. Called once at start-up.
void restore_after_unclean_end(AppState& state);

util::Json get_connection_details(AppState& state);
util::Json verify_connection(AppState& state);

// A port setting: a non-negative integer cut to its low 16 bits; anything else gives def.
std::uint16_t port_setting(const util::Json& settings, const char* key, std::uint16_t def);

// The "dnsService" setting when it is a text, else "Wi-Fi".
std::string dns_service_setting(AppState& state);

}  // namespace zephlin::connection
