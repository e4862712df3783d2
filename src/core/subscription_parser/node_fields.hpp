#pragma once
// Small pieces every reader of foreign node forms shares.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/node_store/proxy_node.hpp"

namespace zephlin::subscription_parser::detail {

// A UUID version 4 in lower-case hyphenated form. Random bytes are drawn in blocks: one call of the
// system source per node would dominate the reading of large subscriptions.
std::string new_node_id();

// A fresh node of the given type, with a new id and the caller's source label.
inline ProxyNode new_node(std::string type, std::string_view source) {
  ProxyNode n;
  n.id = new_node_id();
  n.type = std::move(type);
  n.source = std::string(source);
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
template <class Int>
std::optional<Int> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  Int v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace zephlin::subscription_parser::detail
