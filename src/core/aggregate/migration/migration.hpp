#pragma once
// The one-time import of the old single-file layout (".zephlin/state.json") into the per-area stores.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::migration {

// The old document: each member as a raw value, in the order of its array form.
struct NodeState {
  util::Json settings;  // null when absent
  std::vector<util::Json> subscriptions;
  std::vector<util::Json> subscriptionSources;
  std::vector<util::Json> snapshots;
  std::optional<util::Json> lastMigration;
  std::vector<util::Json> userRules;
  std::vector<util::Json> ruleSets;
  std::vector<util::Json> outboundPresets;
  std::vector<util::Json> dailyStats;
  std::vector<util::Json> rules;
  std::vector<util::Json> strategies;
  std::vector<util::Json> profiles;
  std::vector<util::Json> jobs;
  std::vector<util::Json> alertRules;
  std::vector<util::Json> alertChannels;
  std::optional<util::Json> routingTemplate;
  std::vector<util::Json> servicePolicies;
  util::Json nodeTests;  // null when absent
};

// The object form (known keys once each, others skipped) or the array form (at most 18 members in
// order); a wrong kind, a repeated key or anything after the document rejects it whole.
util::Result<NodeState> read_legacy_state(std::string_view text);

struct MigrationSummary {
  std::filesystem::path source;
  std::size_t nodes = 0;
  std::size_t rules = 0;
  std::size_t strategies = 0;
  std::size_t ruleSets = 0;
  std::size_t profiles = 0;
};

// Where an old document is looked for, in order: the data folder, then beside the executable. The
// working folder and its parent are not looked at: a file planted there would be imported.
std::vector<std::filesystem::path> candidate_documents(const std::filesystem::path& data_dir,
                                                       const std::optional<std::filesystem::path>& exe);

// Runs once per data folder: only while the settings carry no stamp and the node list is empty.
// The first candidate that exists is the one read; none when nothing was migrated.
std::optional<MigrationSummary> run(AppState& state, const std::vector<std::filesystem::path>& candidates);

// "[zephlin] 已从 {} 迁移 {} 节点 / {} 规则 / {} 策略 / {} 规则集 / {} Profile"
std::string summary_line(const MigrationSummary& summary);

}  // namespace zephlin::migration
