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

#include "util/json.hpp"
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
};

// The connection's part of the application state, from its services.
std::unique_ptr<ConnectionServices> make_connection_services(const AppServices& services);

struct ConnectedNode {
  std::string name;  // the selected node id
};
// {"connected": true, "node": {"name"} or null, "reloaded": false, "tunActive"}.
struct ConnectResult {
  std::optional<ConnectedNode> node;
  bool tun_active = false;
  bool connected = true;
  bool reloaded = false;
};

util::Result<ConnectResult> connect(AppHandle* app, AppState& state, const connect_input::ConnectInput& input);
// Always false; never an error.
bool disconnect(AppHandle* app, AppState& state);

enum class ReapplyOutcome { not_connected, unchanged, reloaded, failed, no_configuration };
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
