#pragma once
// The node record: one proxy server the user can route traffic through.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin {

struct HysteriaConfig {
  std::optional<std::uint32_t> upMbps;
  std::optional<std::uint32_t> downMbps;
  std::optional<std::string> obfs;
  std::optional<std::string> obfsPassword;
  bool operator==(const HysteriaConfig&) const = default;
};

struct RealityConfig {
  std::optional<std::string> publicKey;
  std::optional<std::string> shortId;
  std::optional<std::string> spiderX;
  bool operator==(const RealityConfig&) const = default;
};

struct ProxyNode {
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
  std::optional<bool> tls;
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
  std::optional<std::string> path;
  std::optional<std::string> serviceName;
  std::optional<util::JsonValue> headers;
  std::optional<HysteriaConfig> hysteria;
  std::optional<RealityConfig> reality;
  std::optional<std::string> source;
  std::optional<std::string> sourceType;
  std::optional<std::string> importId;
  std::optional<util::JsonValue> raw;
  std::optional<util::JsonValue> extra;
  std::optional<std::string> region;
  bool operator==(const ProxyNode&) const = default;
};

namespace node_store {

// Whether the node, as an element of a stored node list, nests within what the list's reader takes.
bool fits_in_list(const ProxyNode& node);

// The name the node logs in with (HTTP, SOCKS, naive): its extra "username" when that is a text,
// else its uuid. The kernel's outbound and the direct test both read it here.
std::optional<std::string> login_name(const ProxyNode& node);

}  // namespace node_store
}  // namespace zephlin
