#pragma once
// The answers of the subscription commands; their field tables are in subscription_answers.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/subscription_import/import_report.hpp"
#include "control/subscription_import/strategy_import.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/sub_source_store/sub_source.hpp"
#include "util/json_value.hpp"

namespace zephlin::commands::subscriptions {

// fetch_subscription's: the nodes fetched, or their number alone when a summary was asked for.
struct FetchedNodes {
  std::optional<std::uint64_t> count;
  std::optional<std::vector<ProxyNode>> nodes;
};
struct SubscriptionFetched {
  bool ok = false;
  FetchedNodes result;
  std::optional<SubSource> source;  // null when nothing was stored
  bool hasStrategy = false;
  std::optional<subscription_import::StrategyImportResult> strategyResult;  // null when none was asked for
  std::optional<std::string> error;                                          // null on success
  std::vector<std::string> warnings;
  // How many nodes were new and how many merged into ones the list had.
  std::uint64_t added = 0;
  std::uint64_t merged = 0;
};

struct SourceUpdated {
  bool ok = false;
  std::optional<SubSource> source;  // null when the fetch failed or the source went meanwhile
  bool hasStrategy = false;
  std::optional<std::string> error;  // why the fetch failed; absent otherwise
};

// fetch_subscription_url's; added and merged are absent when the fetch failed.
struct UrlImported {
  bool ok = false;
  std::string format;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> added;
  std::optional<std::uint64_t> merged;
  std::vector<std::string> warnings;
  std::optional<util::JsonValue> planInfo;  // the provider's plan header, null without one
  bool hasStrategy = false;
  std::optional<subscription_import::StrategyImportResult> strategyResult;  // absent when none was asked for
  std::optional<std::string> error;                                          // null on success
};

// preview_subscription's and parse_subscription_text's.
struct TextParsed {
  bool ok = true;
  std::string format;
  std::uint64_t count = 0;
  std::vector<std::string> warnings;
  bool hasStrategy = false;
  std::optional<subscription_import::StrategyImportResult> strategyResult;  // absent when none was asked for
  std::optional<std::vector<ProxyNode>> nodes;                              // a preview's, when asked for
};

// One import group, or a source without a node.
struct ImportRecord {
  std::string id;
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::vector<std::string>> nodeIds;  // get_subscriptions' only
  std::optional<util::JsonValue> planInfo;          // null without a source or a plan
};
struct SubscriptionList {
  std::vector<ProxyNode> subscriptions;
  std::vector<ImportRecord> records;
};
struct SubscriptionSummary {
  std::uint64_t count = 0;
  std::uint64_t regions = 0;
  std::uint64_t kinds = 0;
  std::vector<ImportRecord> records;
};
struct SourceList {
  bool ok = true;
  std::vector<SubSource> sources;
};
struct SourceDeleted {
  bool ok = false;
  std::vector<std::string> deletedTemplates;
  std::uint64_t deletedNodes = 0;
  std::optional<std::string> error;  // absent when the source was there
};
struct MigrationAnswer {
  bool ok = true;
  std::optional<subscription_import::MigrationReport> migration;  // null before any migration
};

}  // namespace zephlin::commands::subscriptions
