#pragma once
// The node record: one proxy server the user can route traffic through.
#include <cstdint>
#include <functional>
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

struct ProxyNode;

// Whether the kernel can run the node as its options stand, decided once when the node is written
// (judged by the rules of version `rules` in the outbound conversion) and kept with it in nodes.json,
// so that no reader of a large list builds every node again. It is ours, not one of the node's
// options: no page, share or export form carries it, and two nodes with the same options are equal
// whatever their verdicts.
struct KernelVerdict {
  std::uint32_t rules = 0;  // 0: not decided
  bool runs = false;
  bool operator==(const KernelVerdict&) const { return true; }
};

// What decides a node's verdict, handed to the node store by the application: the rules' version and
// the test itself. Without it (some tests) nodes are stored undecided and readers decide for themselves.
struct KernelJudge {
  std::uint32_t rules = 0;
  std::function<bool(const ProxyNode&)> runs;
  explicit operator bool() const { return rules != 0 && runs; }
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
  KernelVerdict kernel;
  bool operator==(const ProxyNode&) const = default;
};

namespace node_store {

// Gives the node the judge's verdict unless it holds one of the judge's rules already; true when it
// decided. Without a judge nothing changes.
bool judge(ProxyNode& node, const KernelJudge& judge);

// Whether the node, as an element of a stored node list, nests within what the list's reader takes.
bool fits_in_list(const ProxyNode& node);

// The name the node logs in with (HTTP, SOCKS, naive): its extra "username" when that is a text,
// else its uuid. The kernel's outbound and the direct test both read it here.
std::optional<std::string> login_name(const ProxyNode& node);

}  // namespace node_store
}  // namespace zephlin
