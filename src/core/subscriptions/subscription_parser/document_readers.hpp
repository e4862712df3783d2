#pragma once
// Readers of the proxy lists inside Clash and sing-box documents (JSON, or YAML read into the same model).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/subscription_parser/origin.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"

namespace zephlin::util::text {
class YamlTree;
}

namespace zephlin::subscription_parser {

// The elements of a Clash "proxies" array inside document. Each entry left out, and each member that does
// not read, adds one text to warnings (when given). Each node's raw member refers into the document
// instead of holding a copy of its entry.
std::vector<ProxyNode> clash_document_nodes(const util::JsonValue& document, const std::vector<util::Json>& proxies,
                                              const Origin& source, std::vector<std::string>* warnings = nullptr);

// The same for the list at index proxies of a YAML tree: each node's raw is built from its entry when
// first read, and keeps the tree alive.
std::vector<ProxyNode> clash_tree_nodes(const std::shared_ptr<const util::text::YamlTree>& tree,
                                        std::uint32_t proxies, const Origin& source,
                                        std::vector<std::string>* warnings = nullptr);

// The elements of a sing-box "outbounds" array inside document; only proxy servers become nodes. Routing
// and group outbounds (direct, block, dns, selector, urltest) are left out without a warning.
std::vector<ProxyNode> singbox_document_nodes(const util::JsonValue& document,
                                                  const std::vector<util::Json>& outbounds, const Origin& source,
                                                  std::vector<std::string>* warnings = nullptr);

// The WireGuard endpoints of a sing-box "endpoints" array, each a node of its first peer; other endpoints
// are left out with a warning.
std::vector<ProxyNode> singbox_endpoint_nodes(const util::JsonValue& document, const std::vector<util::Json>& endpoints,
                                              const Origin& source, std::vector<std::string>* warnings = nullptr);

}  // namespace zephlin::subscription_parser
