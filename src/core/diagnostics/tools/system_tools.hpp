#pragma once
// The small system facts the tools answer: capabilities, a port's state, the usable IPv4 addresses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_probe.hpp"
#include "platform/socket_table.hpp"
#include "util/json.hpp"

namespace zephlin::tools {

inline constexpr const char* kClientVersion = "1.0.8";

struct CapabilitiesInfo {
  std::string platform;
  bool is_admin = false;
  bool tun_supported = true;
  bool system_proxy_supported = true;
  bool dns_supported = true;
  std::string note;
  std::uint32_t protocol_version = 2;
  std::optional<std::string> core_version;  // null while no kernel executable is there
  std::vector<std::string> capabilities;
};

// The capabilities answer; only is_admin is measured.
// kernel_version: the kernel executable's version, nothing when there is none.
CapabilitiesInfo capabilities(bool is_admin, const std::optional<std::string>& kernel_version);

// None when both listeners opened; otherwise the text for the port.
std::optional<std::string> port_problem(std::uint16_t port, platform::NetProbe::ListenOutcome outcome);

// Tunnels, VPNs, hypervisors, containers, loopback and the like, by a substring of the lower-cased name.
bool is_virtual_adapter(std::string_view name);

// IPv4 addresses of real adapters, private ones first, each in ascending order, without repeats.
std::vector<std::string> local_ipv4(const std::vector<platform::InterfaceAddress>& addresses);

}  // namespace zephlin::tools
