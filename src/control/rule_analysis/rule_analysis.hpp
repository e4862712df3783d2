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

// Copies the overview reads, so it can be computed from any configuration.
struct OverviewInputs {
  bool connected = false;
  std::optional<std::string> node_name;  // of the selected node, when it exists
  std::vector<ProxyNode> nodes;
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
util::OJson rules_overview(const OverviewInputs& inputs);
// counts_only as above. Connected, the rules are those of the configuration the kernel runs; else
// the configuration is generated.
util::OJson rules_overview(AppState& state, bool counts_only = false);
// The hits of each user rule id that a route rule carries (0 included).
UserRuleHits hits_per_user_rule(const util::Json& route_rules, const std::map<std::string, std::uint64_t>& by_rule);
// The match object, or null when no route rule catches the target.
util::Json simulate_match(AppState& state, const std::string& target);

// Removes the user rules no generated route rule has counted a hit for, after a snapshot, and
// re-applies; answers how many went. Refused while no statistics exist, and after three tries when
// hits keep arriving meanwhile.
util::Result<std::uint64_t> clean_zero_rules(AppHandle* app, AppState& state);

}  // namespace zephlin::rule_analysis
