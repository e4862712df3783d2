#pragma once
// The fourteen checklist lines of the diagnostics view, computed from snapshots and probes handed in,
// and the parsers of the console programs' output that users' reports carry.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::checklist {

struct DiagnosticItem {
  std::string name;
  bool ok = false;
  std::string detail;
  std::string severity;  // "info", "warning" or "error"
  bool operator==(const DiagnosticItem&) const = default;
};

util::OJson to_json(const DiagnosticItem& item);

// The seven values the checklist takes from the settings.
struct SettingsView {
  std::uint16_t mixed_port = settings_store::kDefaultMixedPort;
  std::uint16_t clash_port = settings_store::kDefaultClashPort;
  std::uint16_t lan_share_port = settings_store::kDefaultLanSharePort;
  bool tun = false;
  bool lan_share = false;
  bool system_proxy = true;
  bool dns_hijack = false;
};
SettingsView settings_view(const settings_store::Settings& settings);
// The same of a settings object, read as the typed settings read it.
SettingsView settings_view(const util::Json& settings);

// What the program knew at the start of the run. state: 0 disconnected … 4 failed.
struct Snapshot {
  SettingsView settings;
  bool kernel_running = false;
  std::optional<std::uint32_t> kernel_pid;
  int state = 0;
  std::string state_word = "disconnected";
  // Name and type of the selected node, when connected and it exists.
  std::optional<std::pair<std::string, std::string>> selected_node;
  std::optional<util::Json> config;
};

struct ProxyReading {
  bool enabled = false;
  std::string server;
};

// What the checks ask of the machine, one call at a time.
struct Probes {
  std::function<bool(const std::string& host, std::uint16_t port)> tcp_reachable;
  std::function<std::optional<std::uint32_t>(std::uint16_t port)> listening_pid;
  std::function<bool()> is_elevated;
  std::function<std::optional<ProxyReading>()> system_proxy;
  std::function<std::vector<std::string>()> local_addresses;
  // none: no firewall tool answered.
  std::function<std::optional<bool>(std::uint16_t port)> firewall_allows;
  std::string public_check_host;
};

struct Checks {
  std::vector<DiagnosticItem> items;
  bool running = false;
};
Checks run_checks(const Snapshot& snap, const Probes& probes);

// The configuration line alone.
DiagnosticItem check_config(const std::optional<util::Json>& config);
// Private IPv4 addresses (10/8, 172.16/12, 192.168/16) in their order.
std::vector<std::string> private_ipv4(const std::vector<std::string>& addresses);

}  // namespace zephlin::checklist
