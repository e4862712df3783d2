#pragma once
// Small pieces every reader of foreign node forms shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/subscription_parser/origin.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::util {
class IdSource;
}

namespace zephlin::subscription_parser::detail {

// A fresh node of the given type, with a new id and the caller's source label.
inline void start_node(ProxyNode& n, std::string type, const Origin& source) {
  n.id = source.new_id();
  n.type = std::move(type);
  n.source.emplace(source.label);
}
inline ProxyNode new_node(std::string type, const Origin& source) {
  ProxyNode n;
  start_node(n, std::move(type), source);
  return n;
}

inline std::string fallback_name(std::string_view server, std::uint16_t port) {
  std::string s(server);
  s.push_back(':');
  s += std::to_string(port);
  return s;
}

// Ports outside 1..65535 make an entry unusable; they are never cut to 16 bits.
inline std::optional<std::uint16_t> usable_port(std::uint64_t port) {
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// An unsigned decimal number, optionally preceded by "+", that fits in Int; nothing else.
using util::text::parse_unsigned;

// One warning per entry a reader leaves out: which entry, and why.
inline std::string skipped(std::string_view entry, std::string_view reason) {
  std::string s(entry);
  s += "：";
  s += reason;
  s += "，已跳过";
  return s;
}

// A value shown inside a warning: quoted, and cut short so a huge value cannot flood the list.
std::string shown(std::string_view value);

// The port text of a link or document, "443" or a digit string, in 1..65535.
inline std::optional<std::uint16_t> port_text(std::string_view s) {
  auto v = parse_unsigned<std::uint32_t>(s);
  if (!v) return std::nullopt;
  return usable_port(*v);
}

// What a bandwidth number written without a unit means.
enum class BareRate {
  mbps,              // the Clash documents: "up: 30" and "up: '30'" are 30 Mbps
  bytes_per_second,  // the kernel's own "up": an integer is bytes per second
};

// A bandwidth text as providers write it: "30", "30 Mbps", "1.5 Gbps", "500 Kbps", "10 MBps" (bytes),
// case of the prefix letter free, "B" before "ps" meaning bytes. In whole Mbps, rounded up; nothing when
// it does not read or does not fit 32 bits.
std::optional<std::uint32_t> rate_mbps(std::string_view text, BareRate bare);

// A hopping port list "443,5000-6000" (also with ":" between the ends) as the kernel's "server_ports"
// values ["443:443", "5000:6000"]; the first port comes back beside it. Nothing when any part is not a
// port or a range of ports.
struct PortList {
  std::uint16_t first = 0;
  std::vector<std::string> ranges;
};
std::optional<PortList> port_list(std::string_view text);

// Puts the kernel's "server_ports" list into the node's extra members.
void set_server_ports(ProxyNode& n, const std::vector<std::string>& ranges);

}  // namespace zephlin::subscription_parser::detail
