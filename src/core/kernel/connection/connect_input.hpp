#pragma once
// The "input" argument of connect: read and checked whole before connect runs. The node connected
// and the settings are the stores' (the selected node, the settings store).
#include <cstdint>
#include <optional>
#include <string>

#include "util/json_value.hpp"

namespace zephlin::connection {

struct ConnectInput {
  std::optional<util::JsonValue> config;  // a complete kernel configuration to run
  std::optional<std::string> proxyHost;
  std::optional<std::uint16_t> proxyPort;
  bool system_proxy = false;
  bool dnsHijack = false;
  std::optional<std::string> dnsService;
};

}  // namespace zephlin::connection
