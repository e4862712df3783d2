#pragma once
// Readers of the proxy lists inside Clash and sing-box documents (JSON, or YAML read into the same model).
#include <string_view>
#include <vector>

#include "core/node_store/proxy_node.hpp"
#include "util/json.hpp"

namespace zephlin::subscription_parser {

// The elements of a Clash "proxies" array; unusable entries are left out silently.
std::vector<ProxyNode> clash_proxies_to_nodes(const std::vector<util::Json>& proxies, std::string_view source);

// The elements of a sing-box "outbounds" array; only proxy servers become nodes.
std::vector<ProxyNode> singbox_outbounds_to_nodes(const std::vector<util::Json>& outbounds, std::string_view source);

}  // namespace zephlin::subscription_parser
