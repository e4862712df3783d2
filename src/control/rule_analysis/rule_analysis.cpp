/*
 * Joins the route configuration, the stored user rules and the recorded hit counts into a rules
 * overview, a dry-run match of one target, and a cleanup of user rules without hits. The AppState
 * form of rules_overview gathers its inputs store by store and the OverviewInputs form computes
 * the result from those alone. Recorded hits are kept per rule text, so they are tied to route
 * rules through a RuleHitKey built from the conditions and action. The record tables bind each
 * result type's members to their field names. Cleanup works on snapshots and removes rules only if
 * the hit counters have not moved since.
 */
#include "control/rule_analysis/rule_analysis.hpp"
#include "control/rule_analysis/rule_analysis_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "control/configuration/configuration.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rules/rules/rule_description.hpp"
#include "core/rules/rules/rule_set_names.hpp"
#include "core/rules/rules/rule_text.hpp"
#include "core/rules/rules/simulate.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "control/node_list/node_list.hpp"
#include "core/rules/rule_hits/rule_hit_stats_record.hpp"
#include "core/rules/rule_store/user_rule_record.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry_record.hpp"
#include "util/record_define.hpp"
#include "util/json_member.hpp"
#include "util/json_value.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::rule_analysis {
namespace rec = util::rec;
using zephlin::rules::DisplayNames;
using zephlin::rules::HitTable;
using zephlin::rules::NameTable;
using zephlin::rules::RuleAction;
using zephlin::rules::RuleHitKey;
using zephlin::rules::SimulationContext;
using zephlin::rules::SplitRule;
using zephlin::rules::aggregate_rule_hits;
using zephlin::rules::classify_rule_action;
using zephlin::rules::describe_rule;
using zephlin::rules::first_matching_rule;
using zephlin::rules::hit_matcher_label;
using zephlin::rules::local_rule_set_paths;
using zephlin::rules::matcher_atoms;
using zephlin::rules::route_rule_hit_key;
using zephlin::rules::route_target;
using zephlin::rules::rule_condition_set;
using zephlin::rules::rule_set_display_names;
using zephlin::rules::rule_set_tag_map;
using zephlin::rules::split_rule_text;
namespace {

using util::Json;

// Falls back to one shared null value when j is not an object or lacks the key, so lookups can be
// chained without checks. A found value is a reference into j, so j must outlive the result; do
// not pass a temporary.
const Json& member(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// Only a number stored as unsigned counts; a negative, fractional or text value gives 0, and so
// does a positive number that was stored as a signed integer.
std::uint64_t count_of(const Json& j) { return j.is_number_unsigned() ? j.get<std::uint64_t>() : 0; }

// The generated configuration's route rules and rule-set list (copies; empty when absent).
struct RouteSection {
  Json rules = Json::array();
  Json rule_sets;  // null when absent
  Json final_tag;  // null unless a string
};

// Each part is copied only when it has the expected type. Later code can therefore loop over rules
// unchecked, and a malformed configuration reads as one without rules.
RouteSection route_of(const Json& config) {
  RouteSection r;
  const Json& route = member(config, "route");
  if (const Json& rules = member(route, "rules"); rules.is_array()) r.rules = rules;
  if (const Json& sets = member(route, "rule_set"); sets.is_array()) r.rule_sets = sets;
  if (const Json& f = member(route, "final"); f.is_string()) r.final_tag = f;
  return r;
}

// The configuration's route alone: all the overview reads of it.
Json route_only(const Json& config) {
  // Starting from an object keeps the result an object even when there is no route, and copying
  // just the route leaves the rest of a large configuration behind.
  Json out = Json::object();
  if (const Json& route = member(config, "route"); route.is_object()) out["route"] = route;
  return out;
}

// The route a connect would run now ({"route": ...}), or an empty object.
Json current_route_config(AppState& st) {
  // A failed generation is not reported: callers see a route without rules and cannot tell it from
  // an empty one.
  auto made = configuration::generate_current_route(st);
  return made.ok() ? std::move(*made) : Json::object();
}

RouteSection current_route(AppState& st) { return route_of(current_route_config(st)); }

// Template group tag → name, from the active template's imported strategies.
NameTable template_group_names(const std::optional<TemplateRecord>& tpl) {
  // The number in a tag is the strategy's position in the whole list, unnamed ones included: the
  // second strategy of template "abc" is "tplgrp_abc_1" even if the first has no name. The tags
  // must be built as in template_group_tags, or the names are not found.
  NameTable out;
  if (!tpl) return out;
  const auto list = template_store::rule_layers(*tpl).importedStrategies;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].name) out["tplgrp_" + tpl->id + "_" + std::to_string(i)] = *list[i].name;
  return out;
}

std::optional<std::string> template_id(const std::optional<TemplateRecord>& tpl) {
  return tpl ? std::optional<std::string>(tpl->id) : std::nullopt;
}

// Builds from a route rule the same kind of key that count_hits builds from a recorded text with
// matcher_atoms. The two must agree on conditions and action, or recorded hits no longer find
// their rule.
RuleHitKey hit_key_of(const Json& rule) {
  std::set<std::string> conditions;
  rule_condition_set(rule, conditions);
  return route_rule_hit_key(rule, std::move(conditions));
}

}  // namespace

// The pointer parameter only selects the overload and is never read. The table is built on the
// first call and shared by later ones.
const rec::Table<AvailableNode>& record_table(const AvailableNode*) {
  using R = AvailableNode;
  static const rec::Table<R> t{"AvailableNode",
                               {rec::required("id", &R::id), rec::required("name", &R::name),
                                rec::required("type", &R::type), rec::optional("region", &R::region, true),
                                rec::required("tested", &R::tested), rec::required("reachable", &R::reachable),
                                rec::optional("latency", &R::latency, true), rec::optional("loss", &R::loss, true)}};
  return t;
}

const rec::Table<NodeCounts>& record_table(const NodeCounts*) {
  using R = NodeCounts;
  static const rec::Table<R> t{"NodeCounts",
                               {rec::required("total", &R::total), rec::required("healthy", &R::healthy),
                                rec::required("warning", &R::warning), rec::required("untested", &R::untested)}};
  return t;
}

const rec::Table<ActionShares>& record_table(const ActionShares*) {
  using R = ActionShares;
  static const rec::Table<R> t{
      "ActionShares",
      {rec::required("proxy", &R::proxy), rec::required("direct", &R::direct), rec::required("block", &R::block)}};
  return t;
}

const rec::Table<OverviewCounts>& record_table(const OverviewCounts*) {
  using R = OverviewCounts;
  static const rec::Table<R> t{"OverviewCounts",
                               {rec::required("classifiers", &R::classifiers), rec::required("behaviors", &R::behaviors),
                                rec::required("policies", &R::policies), rec::required("pools", &R::pools),
                                rec::required("ruleSets", &R::ruleSets), rec::required("nodes", &R::nodes),
                                rec::required("coverage", &R::coverage), rec::required("health", &R::health),
                                rec::required("distribution", &R::distribution),
                                rec::required("warnings", &R::warnings)}};
  return t;
}

const rec::Table<HitRow>& record_table(const HitRow*) {
  using R = HitRow;
  static const rec::Table<R> t{
      "HitRow", {rec::required("action", &R::action), rec::required("hits", &R::hits), rec::required("label", &R::label)}};
  return t;
}

const rec::Table<HitSummary>& record_table(const HitSummary*) {
  using R = HitSummary;
  static const rec::Table<R> t{"HitSummary",
                               {rec::required("total", &R::total), rec::required("today", &R::today),
                                rec::required("byAction", &R::byAction), rec::required("byRule", &R::byRule),
                                rec::required("byOutbound", &R::byOutbound)}};
  return t;
}

const rec::Table<TrafficSummary>& record_table(const TrafficSummary*) {
  using R = TrafficSummary;
  static const rec::Table<R> t{"TrafficSummary",
                               {rec::required("totalBytes", &R::totalBytes), rec::required("todayBytes", &R::todayBytes),
                                rec::required("byActionBytes", &R::byActionBytes),
                                rec::required("todayByActionBytes", &R::todayByActionBytes),
                                rec::required("blockedRequests", &R::blockedRequests),
                                rec::required("todayBlocked", &R::todayBlocked)}};
  return t;
}

const rec::Table<RedundantRule>& record_table(const RedundantRule*) {
  using R = RedundantRule;
  static const rec::Table<R> t{
      "RedundantRule",
      {rec::required("index", &R::index), rec::required("pattern", &R::pattern), rec::required("type", &R::type)}};
  return t;
}

const rec::Table<UserRuleBrief>& record_table(const UserRuleBrief*) {
  using R = UserRuleBrief;
  static const rec::Table<R> t{"UserRuleBrief",
                               {rec::required("action", &R::action), rec::required("id", &R::id),
                                rec::required("type", &R::type), rec::required("value", &R::value)}};
  return t;
}

const rec::Table<NodeName>& record_table(const NodeName*) {
  using R = NodeName;
  static const rec::Table<R> t{"NodeName", {rec::required("name", &R::name)}};
  return t;
}

const rec::Table<OverviewPreset>& record_table(const OverviewPreset*) {
  using R = OverviewPreset;
  // The embedded entry contributes its fields, and nodeIds is handled apart as an optional field
  // of the preset itself, next to nodeCount. rules_overview sets exactly one of the two.
  static const rec::Table<R> t = [] {
    rec::Table<R> made{"OverviewPreset", rec::embedded(&R::entry, {"nodeIds"})};
    made.fields.push_back(rec::optional("nodeIds", &R::nodeIds));
    made.fields.push_back(rec::optional("nodeCount", &R::nodeCount));
    return made;
  }();
  return t;
}

namespace {
// A described route rule: the kernel rule's own members (what the configuration has) with the members
// describe_rule lays over them.
std::string described_rule_ts(rec::TsTypes& out) {
  // Registers the type text under a fixed name and returns that name. Several fields may call
  // this, since a repeated call just stores the same text again. The index signature admits the
  // kernel rule's own members beside the listed ones.
  out.records["DescribedRule"] =
      "{\n  index: number;\n  type: string;\n  pattern: string;\n  source: string;\n  action: string;\n"
      "  hits: number;\n  outbound?: string;\n  [key: string]: JsonValue | undefined;\n}";
  return "DescribedRule";
}
// The member holds plain JSON values, which say nothing of their shape, so the field's type text
// is replaced by a list of DescribedRule.
rec::Field<RulesOverview> described_rules(std::string_view key, std::vector<util::JsonValue> RulesOverview::*member) {
  rec::Field<RulesOverview> f = rec::required(key, member);
  f.ts = [](rec::TsTypes& out) { return rec::ts_list(described_rule_ts(out)); };
  return f;
}
}  // namespace

const rec::Table<Simulation>& record_table(const Simulation*) {
  using R = Simulation;
  static const rec::Table<R> t = [] {
    rec::Table<R> made{"Simulation",
                       {rec::required("action", &R::action), rec::required("index", &R::index),
                        rec::optional("missingRuleSets", &R::missingRuleSets), rec::required("reason", &R::reason),
                        rec::required("rule", &R::rule)}};
    // Relies on "rule" being the last field in the list above; a field added after it would
    // receive this type text instead.
    made.fields.back().ts = [](rec::TsTypes& out) { return described_rule_ts(out) + " | null"; };
    return made;
  }();
  return t;
}

const rec::Table<RulesOverview>& record_table(const RulesOverview*) {
  using R = RulesOverview;
  static const rec::Table<R> t{
      "RulesOverview",
      {rec::optional("final", &R::final_tag, true), described_rules("rules", &R::rules),
       rec::optional("node", &R::node, true), rec::required("connected", &R::connected),
       rec::optional("availableNodes", &R::availableNodes), rec::required("presets", &R::presets),
       rec::required("templateGroups", &R::templateGroups), rec::required("userRules", &R::userRules),
       rec::required("hits", &R::hits), rec::required("traffic", &R::traffic), rec::required("daily", &R::daily),
       rec::required("redundant", &R::redundant), rec::required("zeroHitUserRules", &R::zeroHitUserRules),
       rec::required("unverifiableBlockRules", &R::unverifiableBlockRules),
       rec::required("overview", &R::overview)}};
  return t;
}

namespace {

// The members are filled by position, and a rule without an action shows a dash.
UserRuleBrief user_rule_brief(const UserRule& r) { return {r.action.value_or("—"), r.id, r.type, r.value}; }

// Rounds down, so shares need not add up to 100: 1 of 3 gives 33, and three such shares make 99. A
// total of zero gives 0 instead of a division by zero, and the clamp keeps the conversion to 32
// bits within range.
std::uint32_t percent(std::uint64_t part, std::uint64_t total) {
  if (total == 0) return 0;
  const double v = static_cast<double>(part) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

}  // namespace

namespace {
std::optional<std::uint64_t> whole_number(const Json& entry, const char* key);
// Declared early because the overview below counts nodes inside a lambda. The later unnamed
// namespace block in this file defines this same function.
NodeCounts counted_nodes(const std::vector<ProxyNode>& list, const Json::object_t& tests);
}  // namespace

// Gathers everything the computing form needs. The stores are read one after another, not under a
// common lock, so the parts may stem from slightly different moments.
RulesOverview rules_overview(AppState& st, bool counts_only) {
  OverviewInputs in;
  in.counts_only = counts_only;
  in.connected = st.connection_state() == ConnectionState::connected;
  // The selected id may name a node that no longer exists; the name then stays unset and the
  // overview has no node.
  if (const auto selected = st.selected_node())
    if (auto n = st.node_store->get_node(*selected)) in.node_name = n->name;
  // Must be read before the nodes are visited, because the counting lambda looks up each node's
  // measurement in it.
  in.net_tests = st.net_tests->lock();
  // The counts alone need no copy of the node list: they are taken under its lock.
  if (counts_only)
    st.node_store->visit_nodes([&](const std::vector<ProxyNode>& l) { in.node_counts = counted_nodes(l, in.net_tests); });
  else
    in.nodes = st.node_store->list_nodes();
  in.strategy_count = st.strategy_store->count();
  in.rule_sets = st.ruleset_store->list_rule_sets();
  in.presets = st.ruleset_store->list_presets();
  in.active_template = st.template_store->get_active();
  // Connected, the kernel's configuration is the one in force: generating another would cost about a
  // second at 25,000 nodes and could differ from what runs.
  std::optional<util::JsonValue> running;
  if (in.connected) running = st.kernel->running_config();
  // Even when connected, the kernel may give no configuration or one that is not an object; the
  // route is then generated as if disconnected.
  if (running && (*running)->is_object()) in.config = route_only(running->get());
  else in.config = current_route_config(st);
  // The counters are locked only while this statement copies them, so the computation later does
  // not hold up the recording of hits.
  in.stats = st.automation_state.lock()->rule_hits;
  in.user_rules = st.rule_store->list_rules();
  return rules_overview(in);
}

namespace {

// A stored figure that is not a non-negative integer counts as absent.
std::optional<std::uint64_t> whole_number(const Json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  // The sign is tested only on values stored as signed. Reading a very large unsigned value as a
  // signed one could make it look negative and drop it. A stored -1 gives no value, and 12.5 was
  // already turned away above.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The node's latest measurement from the net-test store, looked up by its net-test key.
AvailableNode measured(const ProxyNode& n, const Json::object_t& tests) {
  // Stands in for a missing entry, so the lookups below need no separate branch. The identity
  // fields of the result stay unset here: available_nodes fills them in, and counting does without
  // them.
  static const Json none;
  const auto it = tests.find(net_test_store::net_test_key(n.type, n.server, n.port));
  const Json& entry = it == tests.end() ? none : it->second;
  AvailableNode a;
  a.latency = whole_number(entry, "latency");
  // A test that could not reach its target says nothing about the node.
  a.tested = it != tests.end() && !(entry.is_object() && entry.value("unknown", false) == true);
  // A recorded latency alone makes a node reachable, even a latency of 0 and whatever the tested
  // flag says.
  a.reachable = a.latency.has_value();
  a.loss = whole_number(entry, "loss");
  return a;
}

std::vector<AvailableNode> available_nodes(const std::vector<ProxyNode>& list, const Json::object_t& tests) {
  std::vector<AvailableNode> available;
  available.reserve(list.size());
  for (const ProxyNode& n : list) {
    AvailableNode a = measured(n, tests);
    a.id = n.id;
    a.name = n.name;
    a.type = n.type;
    a.region = n.region;
    available.push_back(std::move(a));
  }
  return available;
}

// Each node falls into exactly one class, so healthy, warning and untested add up to total.
// Reachability is checked first: a latency of 80 counts as healthy, an entry without a latency as
// warning, and no entry, or one marked unknown without a latency, as untested.
void count_node(NodeCounts& c, const AvailableNode& a) {
  ++c.total;
  if (a.reachable) ++c.healthy;
  else if (a.tested) ++c.warning;
  else ++c.untested;
}

// Goes through the same measured and count_node steps as the full list, so both modes of the
// overview give equal counts. It copies no node names, which keeps the time under the store's lock
// short.
NodeCounts counted_nodes(const std::vector<ProxyNode>& list, const Json::object_t& tests) {
  NodeCounts c;
  for (const ProxyNode& n : list) count_node(c, measured(n, tests));
  return c;
}

// Lists a tag for each imported strategy, with or without a name. The positions must match those
// used in template_group_names.
std::vector<std::string> template_group_tags(const std::optional<TemplateRecord>& active) {
  std::vector<std::string> template_groups;
  if (active)
    for (std::size_t i = 0; i < template_store::rule_layers(*active).importedStrategies.size(); ++i)
      template_groups.push_back("tplgrp_" + active->id + "_" + std::to_string(i));
  return template_groups;
}

// The recorded hits per rule text, counted by action and outbound and labelled as the route shows them.
struct HitCounts {
  // Each recorded text adds to exactly one of the three action counters, so together they equal
  // total. by_outbound may sum to less, because texts without a known outbound are left out of it.
  std::uint64_t total = 0, by_direct = 0, by_block = 0, by_proxy = 0;
  std::map<std::string, std::uint64_t> by_outbound;
  std::vector<HitRow> rows;  // most hits first
};

// Ties each recorded text to its route rule by key and takes the label from that rule's
// description. described must hold one entry per route rule in the same order, as the position
// found in one is used in the other.
HitCounts count_hits(const rule_hits::RuleHitStats& stats, const RouteSection& route, const std::vector<Json>& described,
                     const DisplayNames& set_names, const NameTable& groups) {
  std::map<RuleHitKey, std::size_t> index;
  // Of several rules with the same key the first is kept, the one that comes first in the route as
  // well.
  for (std::size_t i = 0; i < route.rules.size(); ++i) index.try_emplace(hit_key_of(route.rules[i]), i);
  auto group_name = [&](const std::string& tag) {
    auto it = groups.find(tag);
    return it != groups.end() ? it->second : tag;
  };
  HitCounts c;
  for (const auto& [text, count] : stats.by_rule) {
    c.total += count;
    std::string bucket = "proxy";
    // Reject is counted together with block, and whatever is neither of these nor direct falls to
    // proxy.
    switch (classify_rule_action(text)) {
      case RuleAction::block:
      case RuleAction::reject: bucket = "block"; c.by_block += count; break;
      case RuleAction::direct: bucket = "direct"; c.by_direct += count; break;
      default: c.by_proxy += count; break;
    }
    // Outbounds are counted under their tag; display names are used for labels alone. A text
    // "final" for which no target is found is credited to the route's default outbound: 12 hits
    // with the default "out-a" add 12 to "out-a".
    const auto target = route_target(text);
    if (target) c.by_outbound[*target] += count;
    else if (util::text::trim(text) == "final" && route.final_tag.is_string())
      c.by_outbound[route.final_tag.get<std::string>()] += count;

    const SplitRule split = split_rule_text(text);
    const RuleHitKey key{matcher_atoms(split.matcher), split.action.value_or("")};
    std::string label;
    // For a rule still in the route, the pattern "example.com" with a target named "Video" is
    // labelled "example.com → Video". A text that fits no present rule, such as one recorded
    // before the rule was changed, is labelled from the text itself, so its hits stay visible.
    if (auto it = index.find(key); it != index.end()) {
      const std::string pattern = util::text_member_or(described[it->second], "pattern");
      const std::string out = target ? group_name(*target) : std::string();
      if (pattern.empty()) label = hit_matcher_label(set_names, split.matcher);
      else if (out.empty()) label = pattern;
      else label = pattern + " → " + out;
    } else {
      label = hit_matcher_label(set_names, split.matcher);
      if (target) label += " → " + group_name(*target);
    }
    c.rows.push_back({bucket, count, std::move(label)});
  }
  // The sort is stable, so rows with equal hits keep the order of the recorded texts and do not
  // change places between calls.
  std::stable_sort(c.rows.begin(), c.rows.end(), [](const HitRow& a, const HitRow& b) { return a.hits > b.hits; });
  return c;
}

// Rules that repeat an earlier one's type, pattern and outbound.
std::vector<RedundantRule> redundant_rules(const std::vector<Json>& described) {
  std::vector<RedundantRule> redundant;
  std::set<std::string> seen;
  for (const Json& d : described) {
    const std::string k = util::text_member_or(d, "type") + "|" + util::text_member_or(d, "pattern") + "|" +
                          util::text_member_or(d, "outbound");
    // The insertion fails only for a repeat, so of three equal rules the second and third are
    // listed and the first is not.
    if (seen.insert(k).second) continue;
    redundant.push_back(
        {count_of(member(d, "index")), util::text_member_or(d, "pattern"), util::text_member_or(d, "type")});
  }
  return redundant;
}

// The user's own rules without a hit, and the block rules whose hits cannot be told.
std::pair<std::vector<UserRuleBrief>, std::vector<UserRuleBrief>> unhit_user_rules(const std::vector<UserRule>& user_rules, const std::vector<Json>& described) {
  // Several route rules may carry the same id, so their hits are added up before a user rule is
  // judged.
  std::map<std::string, std::uint64_t> id_hits;
  for (const Json& d : described)
    if (const Json& id = member(d, "id"); id.is_string()) id_hits[id.get<std::string>()] += count_of(member(d, "hits"));
  std::vector<UserRuleBrief> zero_hit, unverifiable;
  for (const UserRule& r : user_rules) {
    // Rules that come from a template or another source are not the user's own. keep_after_cleanup
    // makes the same exceptions; keep the two in step, or the overview will list rules that the
    // cleanup leaves alone.
    if (r.id.starts_with("tplcls_") || r.source || r.sourceTemplateId) continue;
    UserRuleBrief brief = user_rule_brief(r);
    // Block rules are set apart before their hits are looked at, so they are never listed as
    // zero-hit, whatever was counted.
    if (r.action && *r.action == "block") {
      unverifiable.push_back(std::move(brief));
      continue;
    }
    auto it = id_hits.find(r.id);
    // A rule that did not make it into the route has no entry and counts as unhit, like one with a
    // count of 0.
    if (it == id_hits.end() || it->second == 0) zero_hit.push_back(std::move(brief));
  }
  return {std::move(zero_hit), std::move(unverifiable)};
}

// Counts taken beforehand win over the node list, which is empty in that case. classifiers is the
// number of described route rules.
OverviewCounts overview_counts(const OverviewInputs& in, std::size_t classifiers,
                               const std::vector<AvailableNode>& available, const HitCounts& c) {
  OverviewCounts o;
  if (in.node_counts) o.nodes = *in.node_counts;
  else
    for (const auto& a : available) count_node(o.nodes, a);
  const std::uint64_t action_total = c.by_direct + c.by_block + c.by_proxy;
  // The shares are filled by position as proxy, direct, block, while hit_summary fills its counts
  // as direct, block, proxy. With hits of 6, 3 and 1 in the order used here they are 60, 30 and
  // 10.
  o.distribution = {percent(c.by_proxy, action_total), percent(c.by_direct, action_total),
                    percent(c.by_block, action_total)};
  o.classifiers = classifiers;
  o.policies = in.strategy_count;
  o.pools = in.presets.size();
  o.ruleSets = in.rule_sets.size();
  // Not a measurement: a single route rule is enough for 100.
  o.coverage = classifiers == 0 ? 0 : 100;
  return o;
}

// Takes the counts by value so that the rows and the outbound map can be moved out. The caller
// must have finished reading them.
HitSummary hit_summary(const rule_hits::RuleHitStats& stats, HitCounts c) {
  return {c.total, stats.today_hits, {c.by_direct, c.by_block, c.by_proxy}, std::move(c.rows), std::move(c.by_outbound)};
}

TrafficSummary traffic_summary(const rule_hits::RuleHitStats& stats) {
  return {stats.total_bytes,     stats.today_bytes,   stats.by_action_bytes, stats.today_by_action_bytes,
          stats.blocked_total, stats.blocked_today};
}

}  // namespace

// Works on its inputs alone, so it takes no locks and gives the same result for the same inputs.
// Descriptions are made first because the hit labels, the unhit lists and the redundant rules are
// all derived from them.
RulesOverview rules_overview(const OverviewInputs& in) {
  RouteSection route = route_of(in.config);
  const DisplayNames set_names = rule_set_display_names(in.rule_sets, template_id(in.active_template), &route.rule_sets);
  const NameTable groups = template_group_names(in.active_template);
  const HitTable hits = aggregate_rule_hits(in.stats.by_rule);

  RulesOverview out;
  std::vector<Json> described;
  described.reserve(route.rules.size());
  for (std::size_t i = 0; i < route.rules.size(); ++i) {
    described.push_back(describe_rule(route.rules[i], i, set_names, groups, hits));
    // A copy goes into the result, since described is still read by the steps that follow.
    out.rules.emplace_back(described.back());
  }
  std::vector<AvailableNode> available;
  // The list is skipped only if counts were supplied; a counts-only request without them still
  // needs it for overview_counts.
  if (!(in.counts_only && in.node_counts)) available = available_nodes(in.nodes, in.net_tests);
  HitCounts counts = count_hits(in.stats, route, described, set_names, groups);
  auto [zero_hit, unverifiable] = unhit_user_rules(in.user_rules, described);
  // Must run before available and counts are moved into the result, as it reads both.
  out.overview = overview_counts(in, out.rules.size(), available, counts);
  if (!in.counts_only) out.availableNodes = std::move(available);
  for (const auto& p : in.presets) {
    OverviewPreset listed{p};
    if (in.counts_only) listed.nodeCount = p.nodeIds.size();
    else listed.nodeIds = p.nodeIds;
    // The ids now travel in the preset's own field or as a count, so the embedded copy is emptied.
    // It is a copy, so the input presets keep theirs.
    listed.entry.nodeIds.clear();
    out.presets.push_back(std::move(listed));
  }

  if (route.final_tag.is_string()) out.final_tag = route.final_tag.get<std::string>();
  if (in.node_name) out.node = NodeName{*in.node_name};
  out.connected = in.connected;
  out.templateGroups = template_group_tags(in.active_template);
  out.userRules = in.user_rules;
  out.hits = hit_summary(in.stats, std::move(counts));
  out.traffic = traffic_summary(in.stats);
  out.daily = in.stats.daily;
  out.redundant = redundant_rules(described);
  out.zeroHitUserRules = std::move(zero_hit);
  out.unverifiableBlockRules = std::move(unverifiable);
  return out;
}

// An id that is in the route but was never hit gets an entry of 0, while an id not in the route
// gets none. Rules with the same key cannot be told apart by their hits, so each is credited in
// full: with 5 hits recorded, two identical rules with different ids both show 5.
UserRuleHits hits_per_user_rule(const Json& route_rules, const std::map<std::string, std::uint64_t>& by_rule) {
  const HitTable counts = aggregate_rule_hits(by_rule);
  UserRuleHits out;
  for (const Json& rule : route_rules) {
    const Json& id = member(rule, "id");
    if (!id.is_string()) continue;
    auto it = counts.find(hit_key_of(rule));
    out[id.get<std::string>()] += it == counts.end() ? 0 : it->second;
  }
  return out;
}

// The rules are listed before the route is generated. In the other order, a rule added in between
// would be in the list but not in the route, and would look unused.
std::pair<UserRuleHits, std::vector<UserRule>> collect_rule_hits(AppState& st) {
  std::vector<UserRule> snapshot = st.rule_store->list_rules();
  const RouteSection route = current_route(st);
  const auto by_rule = st.automation_state.lock()->rule_hits.by_rule;
  return {hits_per_user_rule(route.rules, by_rule), std::move(snapshot)};
}

// True means the rule stays. Without one of the exceptions it needs a non-zero count, so a rule
// missing from hits is given up just like one with 0.
bool keep_after_cleanup(const UserRule& r, const UserRuleHits& hits) {
  if (r.id.size() >= 7 && r.id.starts_with("tplcls_")) return true;
  if (r.source || r.sourceTemplateId) return true;
  if (r.action && *r.action == "block") return true;
  auto it = hits.find(r.id);
  return it != hits.end() && it->second != 0;
}

// Tests the target against the route generated from the present settings, also while connected, so
// settings not yet applied to the kernel are taken into account. No hit is recorded.
Simulation simulate_match(AppState& st, const std::string& target) {
  const auto rule_sets = st.ruleset_store->list_rule_sets();
  const auto active = st.template_store->get_active();
  const RouteSection route = current_route(st);

  SimulationContext ctx;
  ctx.data_dir = st.data_dir;
  ctx.local_paths = local_rule_set_paths(&route.rule_sets);
  ctx.tag_index = rule_set_tag_map(rule_sets, template_id(active));
  // With an error code the existence check does not throw; a path that cannot be examined is
  // treated as absent, and the match runs without a kernel path.
  std::error_code ec;
  if (!st.kernel->kernel_path().empty() && std::filesystem::exists(st.kernel->kernel_path(), ec))
    ctx.kernel = st.kernel->kernel_path();
  // Borrowed from the kernel manager, so the context must not outlive it.
  ctx.runner = &st.kernel->runner();
  // A simulation only reads what is cached: it starts no download, and names the sets it had to go without.

  const auto hit = first_matching_rule(route.rules, target, ctx);
  Simulation out;
  // When no rule matches, index and rule keep their initial values and only the action and reason
  // are set.
  if (!hit) {
    out.action = "final";
    out.reason = "没有规则匹配，走默认出口";
  } else {
    const DisplayNames set_names = rule_set_display_names(rule_sets, template_id(active), &route.rule_sets);
    // An empty hit table is passed, so the description takes nothing from the recorded statistics.
    Json description = describe_rule(route.rules[hit->index], hit->index, set_names, template_group_names(active), {});
    const Json& action = member(description, "action");
    out.action = util::text_or(action, "proxy");
    out.index = hit->index;
    out.reason = hit->reason;
    out.rule = util::JsonValue(std::move(description));
  }
  // Read only after the match has run with this context. The sets are named even when a rule
  // matched, because a rule passed over for lack of its set might have matched first. Two sets "a"
  // and "b" are joined as "a、b".
  if (!ctx.missing.empty()) {
    std::string names;
    for (const auto& n : ctx.missing) names += (names.empty() ? "" : "、") + n;
    out.reason += "（未缓存、未参与判断的规则集：" + names + "）";
    out.missingRuleSets = std::vector<std::string>(ctx.missing.begin(), ctx.missing.end());
  }
  return out;
}

namespace {
// Each attempt starts over with fresh counters; after the third the cleanup gives up with an error
// instead of looping for as long as traffic flows.
constexpr int kCleanupAttempts = 3;
}  // namespace

// Picks the unused rules without holding the counters, then checks under the lock that nothing was
// counted since. Returns the number removed, 0 if no rule qualifies, and an error if there are no
// statistics, the store fails or the counters keep changing.
util::Result<std::uint64_t> clean_zero_rules(AppHandle* app, AppState& st) {
  for (int attempt = 0; attempt < kCleanupAttempts; ++attempt) {
    // Must be read before collect_rule_hits, which reads the counters again. A hit between the two
    // reads then shows up as a difference in the later comparison and leads to another attempt.
    const auto by_rule = st.automation_state.lock()->rule_hits.by_rule;
    // Without any statistics every rule looks unused; nothing can be told apart.
    if (by_rule.empty()) return util::err("还没有规则命中统计，无法判断哪些规则从未命中；请连接并使用一段时间后再清理");
    auto [hits, seen] = collect_rule_hits(st);
    std::vector<UserRule> doomed;
    for (const UserRule& r : seen)
      if (!keep_after_cleanup(r, hits)) doomed.push_back(r);
    // Leaves before the snapshot below, so a cleanup with nothing to do stores none.
    if (doomed.empty()) return std::uint64_t{0};

    // Taken before anything is removed, so the earlier state is kept. An attempt that is then
    // repeated takes another one.
    node_list::full_snapshot(st, st.node_store->list_nodes(), "清理零命中规则前");
    std::size_t removed = 0;
    bool counted_meanwhile = false;
    {
      // New hits stop the removal while the counters are held still; the rules are then filtered as
      // they stand now, so a rule edited or added meanwhile stays.
      auto stats = st.automation_state.lock();
      // Compares texts and counts, so a single further hit on any rule is enough to start over.
      if (stats->rule_hits.by_rule != by_rule) {
        counted_meanwhile = true;
      } else {
        auto gone = st.rule_store->remove_where([&](const UserRule& r) {
          return std::find(doomed.begin(), doomed.end(), r) != doomed.end();
        });
        if (!gone.ok()) return util::err(gone.error());
        removed = *gone;
      }
    }
    // Decided outside the block, once the counters are released, so the next attempt can lock them
    // again.
    if (counted_meanwhile) continue;
    // The configuration is applied after the lock has ended, and only if a rule really went: all
    // the chosen rules may have been edited or deleted in the meantime.
    if (removed > 0) connection_control::apply_config_change(app, st);
    return std::uint64_t{removed};
  }
  return util::err("规则命中统计仍在变化，请稍后再清理");
}

}  // namespace zephlin::rule_analysis

ZEPHLIN_RECORD(zephlin::rule_analysis::RulesOverview);
ZEPHLIN_RECORD(zephlin::rule_analysis::Simulation);
