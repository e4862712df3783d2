/*
 * Reports how the routing rules are used, tells which rule a target would match, and removes user
 * rules that have had no hits. All three work from the route section of the generated
 * configuration. Hits are recorded by rule text, so they are tied to route rules through a key
 * made of the conditions and the action. The overview first gathers its inputs from the stores and
 * then computes from those inputs alone. The cleanup judges a snapshot of the rules and removes
 * them under the statistics lock, starting again if the counters moved meanwhile.
 */
#include "control/rule_analysis.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "control/configuration.hpp"
#include "control/connection.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rules/rules/rule_description.hpp"
#include "core/rules/rules/rule_set_names.hpp"
#include "core/rules/rules/rule_text.hpp"
#include "core/rules/rules/simulate.hpp"
#include "core/rulesets/ruleset_store/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "core/nodes/node_list/node_list.hpp"
#include "util/rec.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::control {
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
using util::OJson;

// Gives a reference into `j`, or to one shared null when `j` is no object or lacks the key, so
// lookups can be chained without checks between them. The reference lasts only as long as `j`, so
// it must not be kept from a temporary.
const Json& member(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

std::string text_or_empty(const Json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

// Only a number stored as unsigned counts; a negative, signed or fractional value, like an absent
// one, gives 0.
std::uint64_t count_of(const Json& j) { return j.is_number_unsigned() ? j.get<std::uint64_t>() : 0; }

// The generated configuration's route rules and rule-set list (copies; empty when absent).
struct RouteSection {
  // The whole configuration, kept beside the copied parts because the overview's inputs carry it
  // and split it again later.
  Json config = Json::object();
  Json rules = Json::array();
  Json rule_sets;  // null when absent
  Json final_tag;  // null unless a string
};

// Everything is read from `r.config` and not from the parameter, which has been moved from by
// then. A part that is absent or of the wrong type leaves the default of its field.
RouteSection route_of(Json config) {
  RouteSection r;
  r.config = std::move(config);
  const Json& route = member(r.config, "route");
  if (const Json& rules = member(route, "rules"); rules.is_array()) r.rules = rules;
  if (const Json& sets = member(route, "rule_set"); sets.is_array()) r.rule_sets = sets;
  if (const Json& f = member(route, "final"); f.is_string()) r.final_tag = f;
  return r;
}

// If no configuration can be generated the route is empty: callers see no rules and no final tag,
// not an error.
RouteSection current_route(AppState& st) {
  auto made = generate_current_config(st);
  return route_of(made.ok() ? std::move(*made) : Json::object());
}

// Template group tag → name, from the active template's imported strategies.
NameTable template_group_names(const std::optional<TemplateRecord>& tpl) {
  // The number in a tag is the group's position in the full list, so a group without a name still
  // uses one up: with the second of three unnamed, the tags ending in _0 and _2 get names, and _1
  // is left out of the table.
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

// The conditions are gathered in a set, so the order in which a rule lists them does not affect
// the key.
RuleHitKey hit_key_of(const Json& rule) {
  std::set<std::string> conditions;
  rule_condition_set(rule, conditions);
  return route_rule_hit_key(rule, std::move(conditions));
}

OJson action_counts(std::uint64_t direct, std::uint64_t block, std::uint64_t proxy) {
  OJson o = OJson::object();
  o["direct"] = direct;
  o["block"] = block;
  o["proxy"] = proxy;
  return o;
}

OJson action_bytes(const rule_hits::ActionBucket& b) { return action_counts(b.direct, b.block, b.proxy); }

Json user_rule_brief(const UserRule& r) {
  return Json{{"action", r.action.value_or("—")}, {"id", r.id}, {"type", r.type}, {"value", r.value}};
}

// A total of zero gives 0 instead of a division by zero. The result is cut, not rounded: 1 of 3
// gives 33, so three equal shares add up to 99. The clamp keeps the value within what the cast can
// represent.
std::uint32_t percent(std::uint64_t part, std::uint64_t total) {
  if (total == 0) return 0;
  const double v = static_cast<double>(part) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

}  // namespace

// Collects the inputs and leaves the computing to the overload below. The stores are read one
// after another, so the inputs are not a single snapshot of the program.
util::OJson rules_overview(AppState& st) {
  OverviewInputs in;
  in.connected = st.connection_state() == ConnectionState::connected;
  // The name stays unset both when no node is selected and when the selected id no longer finds a
  // node.
  if (const auto selected = st.selected_node())
    if (auto n = st.node_store->get_node(*selected)) in.node_name = n->name;
  in.nodes = st.node_store->list_nodes();
  in.strategy_count = st.strategy_store->list().size();
  in.rule_sets = st.ruleset_store->list_rule_sets();
  in.presets = st.ruleset_store->list_presets();
  in.active_template = st.template_store->get_active();
  in.config = current_route(st).config;
  // The counters are copied while the guard from lock() is alive, which is until the end of this
  // statement; the computing later runs without that lock.
  in.stats = st.automation_state.lock()->rule_hits;
  in.user_rules = st.rule_store->list_rules();
  in.net_tests = st.net_tests->lock();
  return rules_overview(in);
}

namespace {

// A stored figure that is not a non-negative integer counts as absent.
OJson whole_number(const Json& entry, const char* key) {
  if (!entry.is_object()) return OJson(nullptr);
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return OJson(nullptr);
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return OJson(nullptr);
  return OJson(it->get<std::uint64_t>());
}

// Each node with its latest measurement from the net-test store, looked up by its net-test key.
OJson available_nodes(const std::vector<ProxyNode>& list, const Json::object_t& tests) {
  OJson available = OJson::array();
  for (const ProxyNode& n : list) {
    // The key is made of type, server and port, so nodes that share all three show the same
    // measurement. Without one, the entry below is null and its figures come out as null.
    const auto it = tests.find(net_test_store::net_test_key(n.type, n.server, n.port));
    const Json entry = it == tests.end() ? Json() : it->second;
    OJson a = OJson::object();
    a["id"] = n.id;
    a["name"] = n.name;
    a["type"] = n.type;
    a["region"] = n.region ? OJson(*n.region) : OJson(nullptr);
    OJson latency = whole_number(entry, "latency");
    // A test that could not reach its target says nothing about the node.
    a["tested"] = it != tests.end() && !(entry.is_object() && entry.value("unknown", false) == true);
    // Reachability is judged by the latency alone, so it has to be read before the latency is
    // moved into the row.
    a["reachable"] = !latency.is_null();
    a["latency"] = std::move(latency);
    a["loss"] = whole_number(entry, "loss");
    available.push_back(std::move(a));
  }
  return available;
}

// Builds tags in the same form as template_group_names, and the two must stay in step for a tag to
// find its name. Here groups without a name are listed too.
OJson template_group_tags(const std::optional<TemplateRecord>& active) {
  OJson template_groups = OJson::array();
  if (active)
    for (std::size_t i = 0; i < template_store::rule_layers(*active).importedStrategies.size(); ++i)
      template_groups.push_back("tplgrp_" + active->id + "_" + std::to_string(i));
  return template_groups;
}

// The recorded hits per rule text, counted by action and outbound and labelled as the route shows them.
struct HitCounts {
  // The three action counters add up to the total, since each recorded text goes into exactly one
  // of them. The outbound counts may add up to less, because a text without a known outbound is
  // left out of them.
  std::uint64_t total = 0, by_direct = 0, by_block = 0, by_proxy = 0;
  std::map<std::string, std::uint64_t> by_outbound;
  OJson rows = OJson::array();  // {"action", "hits", "label"}, most hits first
};

// Indexes the route rules by hit key, then walks the recorded texts. A text counts even if no
// route rule fits it any more; the match only decides its label. `described` must run parallel to
// `route.rules`, since one position is used for both.
HitCounts count_hits(const rule_hits::RuleHitStats& stats, const RouteSection& route, const std::vector<Json>& described,
                     const DisplayNames& set_names, const NameTable& groups) {
  std::map<RuleHitKey, std::size_t> index;
  // try_emplace keeps the first of several rules with the same key, so the label comes from the
  // earliest one.
  for (std::size_t i = 0; i < route.rules.size(); ++i) index.try_emplace(hit_key_of(route.rules[i]), i);
  auto group_name = [&](const std::string& tag) {
    auto it = groups.find(tag);
    return it != groups.end() ? it->second : tag;
  };
  HitCounts c;
  struct Row {
    std::string action;
    std::uint64_t hits;
    std::string label;
  };
  std::vector<Row> by_rule;
  for (const auto& [text, count] : stats.by_rule) {
    c.total += count;
    // Proxy is the default: whatever is not classed as block, reject or direct is counted there.
    std::string bucket = "proxy";
    switch (classify_rule_action(text)) {
      case RuleAction::block:
      case RuleAction::reject: bucket = "block"; c.by_block += count; break;
      case RuleAction::direct: bucket = "direct"; c.by_direct += count; break;
      default: c.by_proxy += count; break;
    }
    // Hits recorded as "final" name no target themselves, so they are credited to the route's
    // final outbound. If that is not known either, they stay in the total only.
    const auto target = route_target(text);
    if (target) c.by_outbound[*target] += count;
    else if (util::text::trim(text) == "final" && route.final_tag.is_string())
      c.by_outbound[route.final_tag.get<std::string>()] += count;

    const SplitRule split = split_rule_text(text);
    // This key has to come out equal to the one hit_key_of makes for the same rule, or the text is
    // treated as belonging to no current rule. A text without an action gets an empty one.
    const RuleHitKey key{matcher_atoms(split.matcher), split.action.value_or("")};
    std::string label;
    if (auto it = index.find(key); it != index.end()) {
      // For a rule still in the route the label is its pattern and the outbound's name: pattern
      // "example.com" with a target named "Video" reads "example.com → Video". With no target the
      // pattern stands alone, and with no pattern the label is made from the recorded matcher.
      const std::string pattern = text_or_empty(member(described[it->second], "pattern"));
      const std::string out = target ? group_name(*target) : std::string();
      if (pattern.empty()) label = hit_matcher_label(set_names, split.matcher);
      else if (out.empty()) label = pattern;
      else label = pattern + " → " + out;
    } else {
      // No current rule has this key, so the recorded text is the only source left for the label.
      label = hit_matcher_label(set_names, split.matcher);
      if (target) label += " → " + group_name(*target);
    }
    by_rule.push_back({bucket, count, std::move(label)});
  }
  // The sort is stable, so texts with equal hits keep the order of the map they were read from.
  std::stable_sort(by_rule.begin(), by_rule.end(), [](const Row& a, const Row& b) { return a.hits > b.hits; });
  for (const Row& r : by_rule) c.rows.push_back(util::to_ordered(Json{{"action", r.action}, {"hits", r.hits}, {"label", r.label}}));
  return c;
}

// Rules that repeat an earlier one's type, pattern and outbound.
OJson redundant_rules(const std::vector<Json>& described) {
  OJson redundant = OJson::array();
  std::set<std::string> seen;
  for (const Json& d : described) {
    const std::string k = text_or_empty(member(d, "type")) + "|" + text_or_empty(member(d, "pattern")) + "|" +
                          text_or_empty(member(d, "outbound"));
    if (seen.insert(k).second) continue;
    redundant.push_back(util::to_ordered(Json{{"index", count_of(member(d, "index"))},
                                              {"pattern", text_or_empty(member(d, "pattern"))},
                                              {"type", text_or_empty(member(d, "type"))}}));
  }
  return redundant;
}

// The user's own rules without a hit, and the block rules whose hits cannot be told.
std::pair<OJson, OJson> unhit_user_rules(const std::vector<UserRule>& user_rules, const std::vector<Json>& described) {
  std::map<std::string, std::uint64_t> id_hits;
  for (const Json& d : described)
    if (const Json& id = member(d, "id"); id.is_string()) id_hits[id.get<std::string>()] += count_of(member(d, "hits"));
  OJson zero_hit = OJson::array(), unverifiable = OJson::array();
  for (const UserRule& r : user_rules) {
    // These are the same exemptions as in keep_after_cleanup; change both together, or the
    // overview will list rules that the cleanup keeps.
    if (r.id.starts_with("tplcls_") || r.source || r.sourceTemplateId) continue;
    OJson brief = util::to_ordered(user_rule_brief(r));
    // Block rules leave the loop before the lookup, whatever their count says, because no hits on
    // such a rule does not show that it is unused.
    if (r.action && *r.action == "block") {
      unverifiable.push_back(std::move(brief));
      continue;
    }
    auto it = id_hits.find(r.id);
    if (it == id_hits.end() || it->second == 0) zero_hit.push_back(std::move(brief));
  }
  return {std::move(zero_hit), std::move(unverifiable)};
}

// Each node falls into one group at most, so the subtraction for the untested ones cannot go below
// zero: of 10 nodes, 6 with a latency and 1 tested without one leave 3 untested. `classifiers` is
// the number of route rules, and coverage is 0 without any and 100 otherwise.
OJson overview_counts(const OverviewInputs& in, std::size_t classifiers, const OJson& available, const HitCounts& c) {
  const std::uint64_t node_total = available.size();
  std::uint64_t healthy = 0, warning = 0;
  for (const auto& a : available) {
    if (a["reachable"] == true) ++healthy;
    else if (a["tested"] == true) ++warning;
  }
  OJson nodes = OJson::object();
  nodes["total"] = node_total;
  nodes["healthy"] = healthy;
  nodes["warning"] = warning;
  nodes["untested"] = node_total - healthy - warning;
  const std::uint64_t action_total = c.by_direct + c.by_block + c.by_proxy;
  OJson distribution = OJson::object();
  distribution["proxy"] = percent(c.by_proxy, action_total);
  distribution["direct"] = percent(c.by_direct, action_total);
  distribution["block"] = percent(c.by_block, action_total);
  OJson overview = OJson::object();
  overview["classifiers"] = classifiers;
  overview["behaviors"] = 6;
  overview["policies"] = in.strategy_count;
  overview["pools"] = in.presets.size();
  overview["ruleSets"] = in.rule_sets.size();
  overview["nodes"] = std::move(nodes);
  overview["coverage"] = classifiers == 0 ? 0 : 100;
  overview["health"] = 100;
  overview["distribution"] = std::move(distribution);
  overview["warnings"] = 0;
  return overview;
}

// Takes the counts by value so that the finished rows can be moved into the result instead of
// copied.
OJson hit_summary(const rule_hits::RuleHitStats& stats, HitCounts c) {
  OJson outbound_counts = OJson::object();
  for (const auto& [tag, n] : c.by_outbound) outbound_counts[tag] = n;
  OJson hit_summary = OJson::object();
  hit_summary["total"] = c.total;
  hit_summary["today"] = stats.today_hits;
  hit_summary["byAction"] = action_counts(c.by_direct, c.by_block, c.by_proxy);
  hit_summary["byRule"] = std::move(c.rows);
  hit_summary["byOutbound"] = std::move(outbound_counts);
  return hit_summary;
}

OJson traffic_summary(const rule_hits::RuleHitStats& stats) {
  OJson traffic = OJson::object();
  traffic["totalBytes"] = stats.total_bytes;
  traffic["todayBytes"] = stats.today_bytes;
  traffic["byActionBytes"] = action_bytes(stats.by_action_bytes);
  traffic["todayByActionBytes"] = action_bytes(stats.today_by_action_bytes);
  traffic["blockedRequests"] = stats.blocked_total;
  traffic["todayBlocked"] = stats.blocked_today;
  return traffic;
}

// The days keep their stored order; nothing is sorted and no missing day is filled in.
OJson daily_counts(const rule_hits::RuleHitStats& stats) {
  OJson daily = OJson::array();
  for (const auto& d : stats.daily) {
    OJson o = OJson::object();
    o["date"] = d.date;
    o["totalHits"] = d.totalHits;
    o["totalBytes"] = d.totalBytes;
    o["direct"] = d.direct;
    o["block"] = d.block;
    o["proxy"] = d.proxy;
    o["blocked"] = d.blocked;
    daily.push_back(std::move(o));
  }
  return daily;
}

}  // namespace

// Works on the inputs alone and changes no store. The rules are described first, because the hit
// labels, the unhit rules and the redundant rules are all derived from those descriptions.
util::OJson rules_overview(const OverviewInputs& in) {
  RouteSection route = route_of(in.config);
  const DisplayNames set_names = rule_set_display_names(in.rule_sets, template_id(in.active_template), &route.rule_sets);
  const NameTable groups = template_group_names(in.active_template);
  const HitTable hits = aggregate_rule_hits(in.stats.by_rule);

  OJson rows = OJson::array();
  std::vector<Json> described;
  described.reserve(route.rules.size());
  for (std::size_t i = 0; i < route.rules.size(); ++i) {
    described.push_back(describe_rule(route.rules[i], i, set_names, groups, hits));
    rows.push_back(util::to_ordered(described.back()));
  }
  OJson available = available_nodes(in.nodes, in.net_tests);
  HitCounts counts = count_hits(in.stats, route, described, set_names, groups);
  auto [zero_hit, unverifiable] = unhit_user_rules(in.user_rules, described);
  // Must come before the result is put together: it reads the rows, the nodes and the counts,
  // which are moved away below.
  OJson overview = overview_counts(in, rows.size(), available, counts);
  OJson preset_list = OJson::array();
  for (const auto& p : in.presets) preset_list.push_back(util::to_ordered(util::to_sorted(util::rec::write(p))));

  OJson out = OJson::object();
  out["final"] = route.final_tag.is_string() ? OJson(route.final_tag.get<std::string>()) : OJson(nullptr);
  out["rules"] = std::move(rows);
  out["node"] = in.node_name ? OJson{{"name", *in.node_name}} : OJson(nullptr);
  out["connected"] = in.connected;
  out["availableNodes"] = std::move(available);
  out["presets"] = std::move(preset_list);
  out["templateGroups"] = template_group_tags(in.active_template);
  out["userRules"] = util::rec::write(in.user_rules);
  out["hits"] = hit_summary(in.stats, std::move(counts));
  out["traffic"] = traffic_summary(in.stats);
  out["daily"] = daily_counts(in.stats);
  out["redundant"] = redundant_rules(described);
  out["zeroHitUserRules"] = std::move(zero_hit);
  out["unverifiableBlockRules"] = std::move(unverifiable);
  out["overview"] = std::move(overview);
  return out;
}

// Goes from the route rules back to the user rules by id and passes over route rules without one.
// Counts are added up: two route rules of one id with 3 and 4 hits give 7. An id in the route
// without hits still gets an entry, with 0.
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

// The rules are listed before the configuration is generated and returned with the hits, so the
// caller judges this list only. A rule added afterwards is not in it and cannot be taken for an
// unused one.
std::pair<UserRuleHits, std::vector<UserRule>> collect_rule_hits(AppState& st) {
  std::vector<UserRule> snapshot = st.rule_store->list_rules();
  const RouteSection route = current_route(st);
  const auto by_rule = st.automation_state.lock()->rule_hits.by_rule;
  return {hits_per_user_rule(route.rules, by_rule), std::move(snapshot)};
}

// Answers true for rules that came from a template or another source, and for block rules, before
// looking at any hits. For the rest, having no entry counts the same as zero hits: the rule is not
// kept.
bool keep_after_cleanup(const UserRule& r, const UserRuleHits& hits) {
  if (r.id.size() >= 7 && r.id.starts_with("tplcls_")) return true;
  if (r.source || r.sourceTemplateId) return true;
  if (r.action && *r.action == "block") return true;
  auto it = hits.find(r.id);
  return it != hits.end() && it->second != 0;
}

util::Json simulate_match(AppState& st, const std::string& target) {
  const auto rule_sets = st.ruleset_store->list_rule_sets();
  const auto active = st.template_store->get_active();
  const RouteSection route = current_route(st);

  SimulationContext ctx;
  ctx.data_dir = st.data_dir;
  ctx.local_paths = local_rule_set_paths(&route.rule_sets);
  ctx.tag_index = rule_set_tag_map(rule_sets, template_id(active));
  // The error_code form of exists() reports a failed file check as "not there" instead of
  // throwing; the simulation then runs with no kernel path set.
  std::error_code ec;
  if (!st.kernel->kernel_path().empty() && std::filesystem::exists(st.kernel->kernel_path(), ec))
    ctx.kernel = st.kernel->kernel_path();
  ctx.runner = &st.kernel->runner();
  // A simulation only reads what is cached: it starts no download, and names the sets it had to go without.

  const auto hit = first_matching_rule(route.rules, target, ctx);
  Json out;
  if (!hit) {
    // With no matching rule the index and the rule are null, which sets this answer apart from a
    // match on rule 0.
    out = Json{{"action", "final"}, {"index", nullptr}, {"reason", "没有规则匹配，走默认出口"}, {"rule", nullptr}};
  } else {
    const DisplayNames set_names = rule_set_display_names(rule_sets, template_id(active), &route.rule_sets);
    // The hit table is left empty, because the recorded counts play no part in a simulation.
    Json description = describe_rule(route.rules[hit->index], hit->index, set_names, template_group_names(active), {});
    // This refers into `description`, which is moved in the list below. Braced lists are evaluated
    // from left to right, so the action entry must stay ahead of the one that moves it.
    const Json& action = member(description, "action");
    out = Json{{"action", action.is_string() ? action : Json("proxy")},
               {"index", hit->index},
               {"reason", hit->reason},
               {"rule", std::move(description)}};
  }
  // Sets that were not cached took no part in the search, so the answer might differ with them.
  // They are returned as a list and also appended to the reason, as in "a、b".
  if (!ctx.missing.empty()) {
    out["missingRuleSets"] = ctx.missing;
    std::string names;
    for (const auto& n : ctx.missing) names += (names.empty() ? "" : "、") + n;
    out["reason"] = out["reason"].get<std::string>() + "（未缓存、未参与判断的规则集：" + names + "）";
  }
  return out;
}

namespace {
// Counts all rounds including the first, so changing counters lead to two more tries at most.
constexpr int kCleanupAttempts = 3;
}  // namespace

// Answers how many rules were removed, 0 when there was nothing to remove. It fails when there are
// no statistics, or when the counters changed during every attempt.
util::Result<std::uint64_t> clean_zero_rules(AppHandle* app, AppState& st) {
  for (int attempt = 0; attempt < kCleanupAttempts; ++attempt) {
    // This copy is the baseline for the whole attempt. collect_rule_hits reads the counters again,
    // and a change between the two readings shows up in the comparison made before the removal.
    const auto by_rule = st.automation_state.lock()->rule_hits.by_rule;
    // Without any statistics every rule looks unused; nothing can be told apart.
    if (by_rule.empty()) return util::err("还没有规则命中统计，无法判断哪些规则从未命中；请连接并使用一段时间后再清理");
    auto [hits, seen] = collect_rule_hits(st);
    std::vector<UserRule> doomed;
    for (const UserRule& r : seen)
      if (!keep_after_cleanup(r, hits)) doomed.push_back(r);
    if (doomed.empty()) return std::uint64_t{0};

    // Taken before the removal and only once there is something to remove. An attempt that is
    // repeated takes another one.
    node_list::full_snapshot(st, st.node_store->list_nodes(), "清理零命中规则前");
    std::size_t removed = 0;
    bool counted_meanwhile = false;
    {
      // New hits stop the removal while the counters are held still; the rules are then filtered as
      // they stand now, so a rule edited or added meanwhile stays.
      auto stats = st.automation_state.lock();
      if (stats->rule_hits.by_rule != by_rule) {
        counted_meanwhile = true;
      } else {
        // Rules are matched as whole records and not by id, and what counts is the number really
        // removed, which can be lower than the number of doomed ones.
        removed = st.rule_store->remove_where([&](const UserRule& r) {
          return std::find(doomed.begin(), doomed.end(), r) != doomed.end();
        });
      }
    }
    // The next attempt and the configuration change both start after the block above has released
    // the statistics lock; collect_rule_hits needs to take that lock again.
    if (counted_meanwhile) continue;
    // The running configuration is touched only if a rule has really gone.
    if (removed > 0) apply_config_change(app, st);
    return std::uint64_t{removed};
  }
  return util::err("规则命中统计仍在变化，请稍后再清理");
}

}  // namespace zephlin::control
