/*
 * Builds one proxy node purely from its index and an id prefix, so equal arguments give equal
 * nodes in every run and build.
 */
#pragma once
// Nodes shaped like a real subscription's, for the benchmarks.
#include <string>

#include "core/nodes/node_store/proxy_node.hpp"

namespace zephlin::bench {

inline ProxyNode make_node(int i, const std::string& id_prefix) {
  static const char* names[] = {"🇭🇰 香港 IEPL", "🇯🇵 Tokyo", "US Los Angeles", "新加坡 sg", "Frankfurt de",
                                "节点", "Seoul kr", "🇬🇧 London", "Ukraine", "台湾 HiNet"};
  ProxyNode n;
  // Twelve digits for any small index, so a prefix ending in a UUID's fourth dash completes it: 7
  // gives 100000000007.
  n.id = id_prefix + std::to_string(100000000000LL + i);
  n.name = std::string(names[i % 10]) + " " + std::to_string(i);
  n.type = i % 2 ? "vless" : "trojan";
  n.server = "node" + std::to_string(i) + ".example.com";
  n.port = static_cast<std::uint16_t>(443 + i % 1000);
  n.uuid = "uuid-" + std::to_string(i);
  n.password = "password-" + std::to_string(i);
  n.network = "ws";
  n.tls = true;
  n.sni = n.server;
  n.path = "/ws";
  n.importId = "sub_1";
  return n;
}

}  // namespace zephlin::bench
