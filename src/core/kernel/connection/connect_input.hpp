#pragma once
// The "input" argument of connect: read and checked whole before connect runs.
#include <cstdint>
#include <optional>
#include <string>

#include "core/nodes/connect_input/node_config.hpp"
#include "util/json_value.hpp"

namespace zephlin::connect_input {

struct ConnectInput {
  std::optional<util::JsonValue> config;  // a complete kernel configuration to run
  std::optional<NodeConfig> node;         // checked, then unused by connect
  std::optional<Settings> settings;       // checked, then unused by connect
  std::optional<std::string> proxyHost;
  std::optional<std::uint16_t> proxyPort;
  bool system_proxy = false;
  bool dnsHijack = false;
  std::optional<std::string> dnsService;
};

}  // namespace zephlin::connect_input
