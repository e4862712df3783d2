#pragma once
// Connect, disconnect and re-apply: the one place that switches the kernel, the system proxy and the
// DNS on and off together, with the configuration generated from the stores of the moment.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/connection/connection.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
namespace connection {
struct ConnectInput;
}
}  // namespace zephlin

namespace zephlin::connection_control {

struct ConnectedNode {
  std::string name;  // the selected node's name (its id when the node is gone)
  std::string id;
};
// {"connected": true, "node": {"name", "id"} or null, "reloaded": false, "tunActive"[, "systemProxy"][, "dns"]}.
struct ConnectResult {
  std::optional<ConnectedNode> node;
  bool tun_active = false;
  bool connected = true;
  bool reloaded = false;
  // Present only when connect could not set them.
  std::optional<connection::SystemChange> systemProxy;
  std::optional<connection::SystemChange> dns;
};

util::Result<ConnectResult> connect(AppHandle* app, AppState& state, const connection::ConnectInput& input);
// The connection ends on this side whatever happens; an error when the daemon could not confirm its end.
util::Status disconnect(AppHandle* app, AppState& state);
// A configuration with a tun inbound whose device is up and routed into, read back from the system.
bool tun_in_place(AppState& state, const util::Json& config);

// switched_live: only selectors' picks changed and the kernel took them through its API, no restart.
// kept_running: the new configuration was refused before the stop; the kernel runs the old one.
enum class ReapplyOutcome { not_connected, unchanged, switched_live, reloaded, failed, no_configuration, kept_running };
// Answers a restart only once the kernel serves on the new configuration's port.
ReapplyOutcome reapply(AppHandle* app, AppState& state);
// The same; `refusal` gets why the configuration was refused when the outcome is kept_running.
ReapplyOutcome reapply(AppHandle* app, AppState& state, std::string* refusal);
// Every edit ends here so that a running kernel gets the new configuration. True only when the
// kernel was restarted with a changed configuration; a program not connected has nothing to re-apply.
bool apply_config_change(AppHandle* app, AppState& state);

// Where the kernel takes this machine's connections: the first mixed, http or socks inbound of a
// configuration, its host and port.
std::optional<std::pair<std::string, std::uint16_t>> local_proxy(const util::Json& config);
// The same of the configuration the kernel runs, else of the settings' "mixedPort" on loopback.
std::pair<std::string, std::uint16_t> running_local_proxy(AppState& state);

struct DetailsKernel {
  std::optional<std::uint32_t> pid;
  bool running = false;
};
struct DetailsProxy {
  std::string host;
  std::uint16_t port = 0;
  bool systemProxy = false;
  bool tun = false;
};
struct ConnectionDetails {
  std::optional<std::vector<std::string>> activeChain;  // only while the kernel runs
  std::optional<std::string> activeExit;                // null when no connection names one
  std::optional<std::optional<std::string>> activeGroup;  // only while the kernel runs; null without a group
  bool connected = false;
  DetailsKernel kernel;
  std::string mode;
  bool ok = true;
  DetailsProxy proxy;
  util::JsonValue strategy;  // the strategy engine's snapshot
};
// verify_connection's: the figures of a check made are present only when one was made.
struct ConnectionCheck {
  bool ok = true;
  std::optional<std::string> proxyIp;
  std::optional<std::uint16_t> proxyPort;
  std::optional<bool> proxyRequired;
  std::optional<std::string> reason;
  bool verified = false;
};

// What the connection runs: the kernel, the routing mode, the strategy engine, the exit the kernel's
// first connection went out through, and the local proxy.
ConnectionDetails get_connection_details(AppState& state);
// Whether traffic leaves through the kernel: the public address seen through the mixed port.
ConnectionCheck verify_connection(AppState& state);

// The "dnsService" setting when it is a text, else the interface of the default route; empty when
// there is neither.
std::string dns_service_setting(AppState& state);
// The system proxy and the DNS of dns_service put back as they were before the program changed them
// (nothing where it changed nothing). Where it goes on regardless (a disconnect, a quit, a failed
// start), what could not be put back is logged with why, in the program's and the kernel's log.
void put_back_system(AppState& state, const std::string& dns_service);

// The system DNS of the configured service handed back, and DNS hijacking turned off in the settings;
// the service, or why the DNS could not be handed back (the setting then stays).
util::Result<std::string> restore_dns(AppState& state);

// The raw override "custom-config.json" of the data folder when it is a non-empty object.
std::optional<util::Json> load_custom_config(AppState& state);
// The kernel's "check" of a configuration: an error with its message when it refuses it, success when
// it accepts it (or no kernel exists to ask).
util::Status kernel_check(AppState& state, const util::Json& config);
// The generated configuration, or why there is none; its warnings go to the kernel log.
util::Result<util::Json> build_effective_config(AppState& state);
// With block inspection on, an object configuration gets "log"."level" "debug".
util::Json apply_log_level(AppState& state, util::Json config);
// The same for a shared value: copied only when it changes.
util::JsonValue apply_log_level(AppState& state, util::JsonValue config);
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

}  // namespace zephlin::connection_control
