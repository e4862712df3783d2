#pragma once
// The node and settings records that the connect and build-configuration commands carry: read from
// their arguments and converted, never written or stored. Secrets in them are taken as they come.
#include <cstdint>
#include <optional>
#include <string>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin::connect_input {

// Stricter than the node record's block of the same name: a key and a short id are required.
struct RealityConfig {
  std::string publicKey;
  std::string shortId;
  std::optional<std::string> spiderX;
  bool operator==(const RealityConfig&) const = default;
};

struct NodeConfig {
  std::string id;
  std::string name;
  std::string type;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::string> uuid;
  std::optional<std::string> password;
  std::optional<std::string> method;
  std::optional<std::string> flow;
  std::optional<std::string> network;
  std::optional<std::string> path;
  std::optional<std::string> serviceName;
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
  std::optional<util::JsonValue> headers;
  std::optional<HysteriaConfig> hysteria;
  std::optional<RealityConfig> reality;
  std::optional<util::JsonValue> extra;
  bool operator==(const NodeConfig&) const = default;
};

// The ports and switches a single-node configuration needs (not the settings store).
struct Settings {
  std::uint16_t mixed_port = 7890;
  std::uint16_t clash_port = 9090;
  std::string log_level = "info";
  bool lan_share = false;
  bool tun = false;
  bool operator==(const Settings&) const = default;
};

// The node configuration of a stored node; a stored reality block lacking its key or short id gets
// empty texts there. tls, source, sourceType, importId, raw and region are not carried.
NodeConfig node_config_from(const ProxyNode& node);

}  // namespace zephlin::connect_input
