#pragma once
// Duplicate nodes: the same server (identity key) and, unless asked for the fingerprint alone, the
// same name once case, spaces, hyphens, underscores and opening brackets are ignored.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/json.hpp"

namespace zephlin::node_tools {

inline constexpr std::string_view kFingerprintOnly = "仅指纹";
inline constexpr std::string_view kFingerprintAndName = "指纹 + 同名";
inline constexpr std::string_view kDefaultPriority = "延迟最低";
inline constexpr std::string_view kFingerprintReason = "服务器 + 端口 + 凭据完全一致";
inline constexpr std::string_view kSameNameReason = "同名节点已合并";

// The argument "input" of dedupe_nodes (record table in dedupe_record.hpp).
struct DedupeInput {
  std::string method;
  std::string priority{kDefaultPriority};
  bool apply = false;
  bool operator==(const DedupeInput&) const = default;
};

struct DedupeRow {
  std::string keep;
  std::string keepId;
  std::vector<std::string> dupes;
  std::string reason;
  bool operator==(const DedupeRow&) const = default;
};

struct DedupeRegionGroup {
  std::string region;
  std::uint64_t n = 0;
  bool operator==(const DedupeRegionGroup&) const = default;
};

struct DedupeReport {
  std::uint64_t imported = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t merged = 0;
  std::uint64_t grouped = 0;
  std::uint64_t kept = 0;
  std::vector<DedupeRow> rows;
  std::vector<DedupeRegionGroup> groups;
  std::string method;
  std::string priority;
  std::string ranAt;
  bool operator==(const DedupeReport&) const = default;
};

struct DedupeOutcome {
  DedupeReport report;
  // The surviving nodes in store order.
  std::vector<ProxyNode> survivors;
  // Ids of removed nodes that no survivor carries: the credential entries and references to drop.
  std::set<std::string> removed_ids;
};

// "仅指纹" stays; any other text is the fingerprint and same-name pass.
std::string method_label(std::string_view method);
// The priority as given, "延迟最低" when empty.
std::string keep_priority(std::string_view priority);
// Lower case, without spaces, tabs, "-", "_", "[" and "【".
std::string name_key(std::string_view name);

// Works on positions, not ids, so a list in which two nodes share an id still comes out right.
// The earlier node in list order stays, for fingerprint and for name duplicates alike.
DedupeOutcome dedupe(const std::vector<ProxyNode>& nodes, std::string_view method, std::string_view priority,
                     std::string ran_at);

}  // namespace zephlin::node_tools
