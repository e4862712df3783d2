#pragma once
// The one entry through which subscription bodies and pasted texts become nodes: the form is
// recognised, handed to its reader, and the provider's information pseudo-nodes are dropped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/subscription_parser/origin.hpp"
#include "core/subscriptions/subscription_parser/document_readers.hpp"
#include "core/subscriptions/subscription_parser/proxy_section.hpp"
#include "core/subscriptions/subscription_parser/share_link.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"

namespace zephlin::util {
class IdSource;
}

namespace zephlin::subscription_parser {

// Format labels, shown to the user as they are.
inline constexpr std::string_view kFormatSingboxJson = "Sing-box JSON";
inline constexpr std::string_view kFormatClashJson = "Clash JSON";
inline constexpr std::string_view kFormatSingboxYaml = "Sing-box YAML";
inline constexpr std::string_view kFormatClashYaml = "Clash YAML";
inline constexpr std::string_view kFormatProxySection = "Surge/QuantumultX/Loon";
inline constexpr std::string_view kFormatBase64 = "Base64";
inline constexpr std::string_view kFormatUriList = "URI 列表";
inline constexpr std::string_view kFormatUnknown = "未知";
inline constexpr std::string_view kFormatEmpty = "空内容";

struct ParseResult {
  std::string format;
  std::vector<ProxyNode> nodes;
  // One text per entry, line or link left out (and per information pseudo-node removed), so the user
  // sees why a list of 300 links gave 297 nodes; also members that did not read. Never a secret.
  std::vector<std::string> warnings;
  // The whole Clash or sing-box document, when the text was one.
  std::optional<util::JsonValue> document;
  // The document (or the proxy-section text) carries groups, rules, rule providers or a route.
  bool hasStrategy = false;
};

// Never fails: an unusable text gives no nodes and "未知". New nodes take their ids from ids.
ParseResult parse_text(std::string_view text, std::string_view source, util::IdSource& ids);
// The same with random ids.
ParseResult parse_text(std::string_view text, std::string_view source);

// Lines split at "\n" (a "\r" before it dropped), trimmed, empty ones left out.
std::vector<std::string_view> non_empty_lines(std::string_view text);

bool has_strategy(const util::Json& document);

// Names providers use for traffic, expiry and contact pseudo-nodes.
bool is_info_node(std::string_view name);

}  // namespace zephlin::subscription_parser
