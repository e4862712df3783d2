#pragma once
// The rules screen's read-outs: the rules overview, the zero-hit clean-up and the rule simulation,
// each over the stores and the configuration generated from them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rules/rule_hits/rule_hit_stats.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin
namespace zephlin::rule_analysis {

// User rule id → hits of the generated route rules that carry the id.
using UserRuleHits = std::map<std::string, std::uint64_t>;

// The hits per user rule from the current configuration and statistics, and the rules counted.
std::pair<UserRuleHits, std::vector<UserRule>> collect_rule_hits(AppState& state);
bool keep_after_cleanup(const UserRule& rule, const UserRuleHits& hits);

// The overview's answer, in the order the page has always received it.
struct AvailableNode {
  std::string id, name, type;
  std::optional<std::string> region;
  bool tested = false;
  bool reachable = false;
  std::optional<std::uint64_t> latency;
  std::optional<std::uint64_t> loss;
};

struct NodeCounts {
  std::uint64_t total = 0, healthy = 0, warning = 0, untested = 0;
};

struct ActionShares {
  std::uint32_t proxy = 0, direct = 0, block = 0;
};

struct OverviewCounts {
  std::uint64_t classifiers = 0;
  std::uint64_t behaviors = 6;
  std::uint64_t policies = 0;
  std::uint64_t pools = 0;
  std::uint64_t ruleSets = 0;
  NodeCounts nodes;
  std::uint64_t coverage = 0;
  std::uint64_t health = 100;
  ActionShares distribution;
  std::uint64_t warnings = 0;
};

struct HitRow {
  std::string action;
  std::uint64_t hits = 0;
  std::string label;
};

struct HitSummary {
  std::uint64_t total = 0;
  std::uint64_t today = 0;
  rule_hits::ActionBucket byAction;
  std::vector<HitRow> byRule;
  std::map<std::string, std::uint64_t> byOutbound;
};

struct TrafficSummary {
  std::uint64_t totalBytes = 0;
  std::uint64_t todayBytes = 0;
  rule_hits::ActionBucket byActionBytes;
  rule_hits::ActionBucket todayByActionBytes;
  std::uint64_t blockedRequests = 0;
  std::uint64_t todayBlocked = 0;
};

struct RedundantRule {
  std::uint64_t index = 0;
  std::string pattern, type;
};

struct UserRuleBrief {
  std::string action, id, type, value;
};

struct NodeName {
  std::string name;
};

// A pool as the overview lists it: with its node ids, or with only their number (counts_only).
struct OverviewPreset {
  OutboundPresetEntry entry;  // its node ids are left out
  std::optional<std::vector<std::string>> nodeIds;
  std::optional<std::uint64_t> nodeCount;
};

struct RulesOverview {
  std::optional<std::string> final_tag;
  // The route rules as describe_rule gives them: the kernel's members with the display ones laid over.
  std::vector<util::JsonValue> rules;
  std::optional<NodeName> node;
  bool connected = false;
  std::optional<std::vector<AvailableNode>> availableNodes;  // absent with counts_only
  std::vector<OverviewPreset> presets;
  std::vector<std::string> templateGroups;
  std::vector<UserRule> userRules;
  HitSummary hits;
  TrafficSummary traffic;
  std::vector<rule_hits::DailyRuleStats> daily;
  std::vector<RedundantRule> redundant;
  std::vector<UserRuleBrief> zeroHitUserRules;
  std::vector<UserRuleBrief> unverifiableBlockRules;
  OverviewCounts overview;
};

// What simulate_match answers: the first route rule that catches the target, or the final outbound.
struct Simulation {
  std::string action;
  std::optional<std::uint64_t> index;  // null for the final outbound
  std::optional<std::vector<std::string>> missingRuleSets;  // the sets not cached, when any
  std::string reason;
  std::optional<util::JsonValue> rule;  // the rule as describe_rule gives it, null for the final outbound
};

// Copies the overview reads, so it can be computed from any configuration.
struct OverviewInputs {
  bool connected = false;
  std::optional<std::string> node_name;  // of the selected node, when it exists
  std::vector<ProxyNode> nodes;
  // The nodes' counts taken by the caller in place of `nodes`, for an answer without their list.
  std::optional<NodeCounts> node_counts;
  std::size_t strategy_count = 0;
  std::vector<RuleSetEntry> rule_sets;
  std::vector<OutboundPresetEntry> presets;
  std::optional<TemplateRecord> active_template;
  util::Json config;  // the generated configuration
  rule_hits::RuleHitStats stats;
  std::vector<UserRule> user_rules;
  // A copy of the net-test store, by net-test key.
  util::Json::object_t net_tests;
  // Counts in place of lists: no "availableNodes", and each preset's "nodeCount" in place of its "nodeIds".
  bool counts_only = false;
};
RulesOverview rules_overview(const OverviewInputs& inputs);
// counts_only as above. Connected, the rules are those of the configuration the kernel runs; else
// the configuration is generated.
RulesOverview rules_overview(AppState& state, bool counts_only = false);
// The hits of each user rule id that a route rule carries (0 included).
UserRuleHits hits_per_user_rule(const util::Json& route_rules, const std::map<std::string, std::uint64_t>& by_rule);
Simulation simulate_match(AppState& state, const std::string& target);

// Removes the user rules no generated route rule has counted a hit for, after a snapshot, and
// re-applies; answers how many went. Refused while no statistics exist, and after three tries when
// hits keep arriving meanwhile.
util::Result<std::uint64_t> clean_zero_rules(AppHandle* app, AppState& state);

}  // namespace zephlin::rule_analysis
