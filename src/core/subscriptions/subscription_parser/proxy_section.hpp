#pragma once
// The "[Proxy]" section of line-based client configurations: "name = type, server, port, key=value, ...".
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/subscription_parser/origin.hpp"

namespace zephlin::subscription_parser {

struct ProxySection {
  std::vector<ProxyNode> nodes;
  // A "[Rule]", "[Filter]" or "[Proxy Group]" section is present.
  bool hasStrategy = false;
  // One text per line of the proxy section that gave no node.
  std::vector<std::string> warnings;
};

ProxySection parse_proxy_section(std::string_view text, const Origin& source);

}  // namespace zephlin::subscription_parser
