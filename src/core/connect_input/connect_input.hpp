#pragma once
// The "input" argument of connect: read and checked whole before connect runs.
#include <cstdint>
#include <optional>
#include <string>

#include "core/connect_input/node_config.hpp"
#include "util/record.hpp"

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

// An object or an array of the eight fields in order; anything else fails with
// "invalid type: ..., expected struct ConnectInput".
util::Result<ConnectInput> read_connect_input_value(const util::Json& value);

const util::rec::Table<ConnectInput>& record_table(const ConnectInput*);

}  // namespace zephlin::connect_input
