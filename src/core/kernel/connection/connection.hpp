#pragma once
// What the application state holds for the connection: the system switch, the services and the one
// connection lock, plus the connection views. Connect, disconnect and re-apply are a layer above.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/record.hpp"

namespace zephlin {
struct AppServices;
namespace platform {
class HttpClient;
}  // namespace platform
}  // namespace zephlin

namespace zephlin::connection {

class SystemSwitch;

// What connect made of one system setting it was asked to change: applied, or why not.
struct SystemChange {
  bool applied = false;
  std::optional<std::string> error;
};
const util::rec::Table<SystemChange>& record_table(const SystemChange*);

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
  // Connect, disconnect and re-apply never overlap.
  std::mutex lock;
  // The configuration connect was handed ("input.config"): it stays the running source until
  // disconnect, whatever an edit or a stored override says. Under `lock`.
  std::optional<util::JsonValue> given_config;
  util::Guarded<SystemOutcome> system_outcome{"system_outcome"};
};

// The connection's part of the application state, from its services.
std::unique_ptr<ConnectionServices> make_connection_services(const AppServices& services);

}  // namespace zephlin::connection
