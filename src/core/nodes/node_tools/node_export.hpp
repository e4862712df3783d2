#pragma once
// Every node in one text another client or the user can take away: share links, their base64, a
// Clash proxy list, kernel outbounds, or the node records as JSON.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::node_tools {

// The argument "input" of export_nodes (record table in node_export_record.hpp).
struct ExportNodesInput {
  std::string format;
  bool operator==(const ExportNodesInput&) const = default;
};

struct ExportNodesResult {
  std::string text;
  std::string mime;
  std::string ext;
  std::uint64_t nodeCount = 0;
  bool operator==(const ExportNodesResult&) const = default;
};

// A node's kernel outbound, as the configuration generator makes it.
using OutboundConverter = std::function<util::Result<util::OJson>(const ProxyNode&)>;

inline constexpr std::string_view kSingboxUnavailable = "sing-box 格式导出暂不可用";

// Formats are compared exactly; an unknown one gives the JSON node list as "text/plain"/"txt".
// "singbox" needs the outbound converter; without one it fails with kSingboxUnavailable.
util::Result<ExportNodesResult> export_nodes(const std::vector<ProxyNode>& nodes, std::string_view format,
                                             const OutboundConverter& outbound = {});

// "proxies:" and one list item per node. Every text value is a double-quoted string that both JSON
// and YAML read the same way, so no value can change the document's structure.
std::string clash_proxies(const std::vector<ProxyNode>& nodes);

}  // namespace zephlin::node_tools
