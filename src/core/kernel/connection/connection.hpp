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
struct AppServices;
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

// The connection's part of the application state, from its services.
std::unique_ptr<ConnectionServices> make_connection_services(const AppServices& services);

struct ConnectedNode {
  std::string name;  // the selected node id
};
// {"connected": true, "node": {"name"} or null, "reloaded": false, "tunActive"[, "systemProxy"][, "dns"]}.
struct ConnectResult {
  std::optional<ConnectedNode> node;
  bool tun_active = false;
  bool connected = true;
  bool reloaded = false;
  // Present only when connect could not set them.
  std::optional<SystemChange> systemProxy;
  std::optional<SystemChange> dns;
};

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

// The "dnsService" setting when it is a text, else "Wi-Fi".
std::string dns_service_setting(AppState& state);

}  // namespace zephlin::connection
