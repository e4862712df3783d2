/*
 * Builds the final rule list of the route and the outbounds it needs on top of a base
 * configuration. The entry point makes a resolver and turns user rules, service policies,
 * strategies and the default preset into rules and outbounds. Resolving a name may queue new
 * outbounds in the resolver, so whatever resolves names has to run before the queue is merged into
 * the base. The merge gives the set of tags kept, against which the labelled and normalized rules
 * are checked last. Generation carries the inputs and collects the warnings.
 */
#include "config/effective.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "config/routing.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_engine/resolve.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "util/json_member.hpp"

// The route's layers: the rules of each kind in their order, the strategies' groups and chains, and
// the outbounds they need merged after the base ones.
namespace zephlin::config::effective {
namespace {
using util::Json;

// The classifiers that give rules: the list when present and not empty, else the single pair.
std::vector<Classifier> effective_classifiers(const Strategy& s) {
  // The single pair counts only when both its type and its reference are set. A strategy with
  // neither form gives an empty list, and strategy_rules then makes no rule for it.
  if (s.classifiers && !s.classifiers->empty()) return *s.classifiers;
  if (s.classifierType && s.classifierRef) return {Classifier{*s.classifierType, *s.classifierRef}};
  return {};
}

// An unset flag counts as enabled; only an explicit false turns a strategy off.
bool enabled(const Strategy& s) { return !(s.enabled && !*s.enabled); }

// What the layer functions share. It holds references to locals of apply_routing_layers, so it
// must not outlive that call; changes to the resolver's tags or queued outbounds made by one step
// are seen by the next.
struct Layers {
  Generation& g;
  OutboundResolver& r;
  const StrategyIndex& index;
  const std::string& proxy_tag;
  const rules::NameToTag& names;
};

// Distinct strategies of the index in stored order.
std::vector<const Strategy*> indexed_strategies(const Generation& g, const StrategyIndex& index) {
  // The comparison is by address, so the index must have been built from this same strategies
  // vector. The set folds several keys that lead to one strategy, and walking the stored vector
  // gives a fixed order, which iterating the index need not do.
  std::unordered_set<const Strategy*> present;
  for (const auto& [key, s] : index) present.insert(s);
  std::vector<const Strategy*> out;
  for (const Strategy& s : g.in.strategies)
    if (present.count(&s)) out.push_back(&s);
  return out;
}

const GroupMembers& members(Layers& l, const std::string& text) { return l.r.members_of(l.g, text); }

// Adds an outbound for enabled chain strategies that have hops, under the strategy's name. A name
// already among the resolver's tags is skipped, so an outbound that exists is not built again.
void add_chain_outbounds(Layers& l, const std::vector<const Strategy*>& strategies) {
  for (const Strategy* s : strategies) {
    if (!enabled(*s) || !s->behavior || *s->behavior != "chain" || s->name.empty()) continue;
    if (l.r.tags.count(s->name)) continue;
    const auto& hops = members(l, s->name);
    if (!hops.empty()) (void)add_chain(l.g, l.r, s->name, hops);
  }
}

// The counterpart of add_chain_outbounds for the remaining behaviors; a strategy with no behavior
// set is treated as a group too.
void add_group_outbounds(Layers& l, const std::vector<const Strategy*>& strategies) {
  for (const Strategy* s : strategies) {
    if (!enabled(*s) || (s->behavior && *s->behavior == "chain") || s->name.empty()) continue;
    // Built once through the resolver, which gives a group whose name another outbound holds a tag of its own.
    if (l.r.resolved.count(s->name)) continue;
    // Resolving the name builds exactly this group (its nodes first) when the strategy has members.
    const auto& m = members(l, s->name);
    // Only a group with at least one real node among its members is built here.
    const bool usable = std::any_of(m.begin(), m.end(), [](const GroupMember& x) { return x.is_node(); });
    if (usable) (void)resolve_strategy_outbound(l.g, l.r, s->name);
  }
}

// A proxy rule that names a strategy goes to that strategy's group; one whose strategy is gone or
// has no usable member keeps the default exit and says so.
void route_rules_to_strategies(Layers& l, std::vector<Json>& user) {
  // User rules are found again in the built JSON by their "id". Actions that block, reject or go
  // direct already settle where the traffic ends, so a strategy set on such a rule is not
  // followed. Where two rules share an id, the first stored one is used.
  std::unordered_map<std::string, const UserRule*> wanted;
  for (const UserRule& u : l.g.in.user_rules) {
    if (!u.strategyId || u.strategyId->empty() || !u.action) continue;
    const std::string& a = *u.action;
    if (a == "block" || a == "reject" || a == "direct") continue;
    wanted.emplace(u.id, &u);
  }
  if (wanted.empty()) return;
  for (Json& rule : user) {
    auto id = rule.find("id");
    if (id == rule.end() || !id->is_string()) continue;
    auto w = wanted.find(id->get_ref<const std::string&>());
    if (w == wanted.end()) continue;
    const UserRule& u = *w->second;
    auto s = l.index.find(*u.strategyId);
    std::string out = l.r.default_tag;
    if (s != l.index.end() && enabled(*s->second) && !s->second->name.empty())
      out = resolve_strategy_outbound(l.g, l.r, s->second->name);
    // Getting the default tag back is read as a failed lookup, except when the strategy itself
    // bears that name. With default tag "proxy", a strategy named "proxy" passes without a
    // warning, while a strategy "video" that resolves to "proxy" is reported. The missing-strategy
    // test comes first in the inner condition, so the end iterator is not dereferenced.
    if (out == l.r.default_tag && (s == l.index.end() || s->second->name != l.r.default_tag)) {
      l.g.warn("规则「" + (u.name && !u.name->empty() ? *u.name : u.id) + "」指向的策略「" + *u.strategyId +
               "」不存在或没有可用成员，改走默认出口");
      // The rule stays in the list with the outbound it was built with.
      continue;
    }
    rule["outbound"] = out;
  }
}

// Merges the strategy's own route options into a finished rule. Keys the merge refuses come back
// in the list and become warnings, so an option does not vanish unnoticed.
void add_route_options(Layers& l, Json& rule, const Strategy& s) {
  std::vector<std::string> dropped;
  merge_route_options(rule, s.routeOptions ? &s.routeOptions->get() : nullptr, &dropped);
  for (const auto& k : dropped) l.g.warn("流策略「" + s.name + "」的路由选项「" + k + "」内核不接受，已略过");
}

// Whether a strategy has somewhere to send traffic: members of its own, a target template group
// whose strategy has members, or a target that is, or maps to, an existing outbound tag. It reads
// the resolver's tags, so the answer depends on the chains and groups having been added before.
bool reachable(Layers& l, const Strategy& s) {
  if (!members(l, s.name).empty()) return true;
  if (!s.target) return false;
  const std::string& t = *s.target;
  if (t.starts_with("tplgrp_")) {
    // Seven is the length of the prefix "tplgrp_": the target "tplgrp_abc" is looked up as
    // "tplstrategy_abc".
    const std::string key = "tplstrategy_" + t.substr(7);
    if (auto it = l.index.find(key); it != l.index.end() && !members(l, it->second->name).empty()) return true;
  }
  if (l.r.tags.count(t)) return true;
  if (auto it = l.r.template_groups.find(t); it != l.r.template_groups.end() && l.r.tags.count(it->second)) return true;
  return false;
}

// Makes the strategy layer: at most one rule per classifier, with strategies of higher priority
// first. Strategies that are disabled, have no classifiers or fail the reach test give nothing.
std::vector<Json> strategy_rules(Layers& l, const std::vector<const Strategy*>& strategies) {
  std::vector<const Strategy*> order;
  std::unordered_set<std::string> ids;
  for (const Strategy* s : strategies)
    if (s->id.empty() || ids.insert(s->id).second) order.push_back(s);
  // The sort is descending and stable, and a missing priority counts as 0: priorities 5, none, 10
  // come out as 10, 5, none, and equal ones keep their stored order. Duplicate ids were dropped
  // before, the first stored one staying; strategies without an id are all kept.
  std::stable_sort(order.begin(), order.end(), [](const Strategy* a, const Strategy* b) {
    return a->priority.value_or(0) > b->priority.value_or(0);
  });

  // Behaviors that need a working exit. Others, such as "direct", "block", "dns", "sniff",
  // "reject", "hijack-dns" and "inherit", are not tested and can give rules without members.
  static const std::set<std::string> kReachTested = {"route",    "chain",    "qos",       "modify",      "urltest",
                                                     "selector", "fallback", "lifecycle", "load-balance"};
  std::vector<Json> out;
  for (const Strategy* sp : order) {
    const Strategy& s = *sp;
    if (!enabled(s)) continue;
    const auto classifiers = effective_classifiers(s);
    if (classifiers.empty()) continue;
    const std::string a = s.behavior.value_or("route");
    const std::string t = s.target.value_or(s.name);
    std::string resolved = resolve_strategy_outbound(l.g, l.r, t);
    // The proxy tag coming back for another target means the target led nowhere, so the strategy's
    // own group is tried instead. The exceptions are targets for which a second lookup would be
    // pointless (the strategy's own name) or would override an explicit choice (direct, block, the
    // proxy itself).
    if (resolved == l.proxy_tag && t != s.name && t != "direct" && t != "block" && t != l.proxy_tag)
      resolved = resolve_strategy_outbound(l.g, l.r, s.name);
    // Set only for a chain without a target, in which case the rule goes to the chain outbound
    // named after the strategy.
    const std::optional<std::string> chain = a == "chain" && !s.target ? std::optional(s.name) : std::nullopt;
    if (kReachTested.count(a) && !reachable(l, s)) continue;
    std::string o = resolved;
    if (a == "direct") o = "direct";
    else if (a == "block") o = "block";
    else if (a == "chain" && chain) o = *chain;

    for (const Classifier& c : classifiers) {
      if (c.type == "rule_set") {
        std::optional<std::string> tag;
        for (const auto& [name, tg] : l.names)
          if (name == c.ref) {
            tag = tg;
            break;
          }
        // The reference has no declared set, so there is no tag to match on;
        // warn_dangling_references looks in the same name list to report it.
        if (!tag) continue;
        Json rule(Json::value_t::object);
        rule["rule_set"] = Json::array({*tag});
        if (a == "dns") {
          rule["action"] = "resolve";
        } else if (a == "sniff" || a == "reject" || a == "hijack-dns") {
          rule["action"] = a;
        } else if (a == "chain") {
          if (!chain) continue;
          rule["action"] = "route";
          rule["outbound"] = *chain;
          // The rule is finished here, so the strategy's route options are not merged into it.
          out.push_back(std::move(rule));
          continue;
        } else if (a == "inherit") {
          rule["action"] = "route";
          // For a rule set, inheriting means the strategy's own outbound, even where a target is
          // set.
          rule["outbound"] = resolve_strategy_outbound(l.g, l.r, s.name);
        } else {
          rule["action"] = "route";
          rule["outbound"] = o;
        }
        add_route_options(l, rule, s);
        out.push_back(std::move(rule));
      } else if (c.type == "user_rule") {
        const UserRule* u = nullptr;
        for (const UserRule& x : l.g.in.user_rules)
          if (x.id == c.ref) {
            u = &x;
            break;
          }
        if (!u) continue;
        // The user rule supplies the conditions and the strategy then decides the action. A rule
        // that cannot be converted gives none and is skipped.
        auto b = rules::rule_to_route_rule(rules::ruleset_ref_names(*u, l.names), l.proxy_tag);
        if (!b) continue;
        Json rule = std::move(*b);
        if (a == "inherit") {
          // Inheriting from a user rule leaves the converted rule as it is, its own outbound
          // included, without route options.
          out.push_back(std::move(rule));
          continue;
        }
        // The id lets rules_the_kernel_takes name the rule in its warning.
        rule["id"] = u->id;
        if (a == "dns" || a == "reject" || a == "sniff" || a == "hijack-dns") {
          rule["action"] = a == "dns" ? "resolve" : a;
          // These actions send no traffic to an outbound, so the one set by the conversion is
          // removed.
          rule.erase("outbound");
        } else {
          rule["outbound"] = o;
        }
        add_route_options(l, rule, s);
        out.push_back(std::move(rule));
      }
    }
  }
  return out;
}

// Points the route's final exit at the chosen preset: block, direct, or a "default-pool" group
// built from its nodes. With no preset, an unknown id or no usable node it returns early and the
// base's final exit stays.
void apply_default_preset(Layers& l, Json& route) {
  const std::optional<std::string> id = l.g.settings.defaultPresetId;
  if (!id) return;
  if (*id == "__block__") {
    route["final"] = "block";
    return;
  }
  if (*id == "__direct__") {
    route["final"] = "direct";
    return;
  }
  const OutboundPresetEntry* preset = nullptr;
  for (const OutboundPresetEntry& p : l.g.in.outbound_presets)
    if (p.id == *id) {
      preset = &p;
      break;
    }
  if (!preset || preset->nodeIds.empty()) return;
  // Node indexes in the preset's own order, not the stored one; ids that match no node are passed
  // over.
  std::vector<std::size_t> pool;
  for (const std::string& nid : preset->nodeIds) {
    for (std::size_t i = 0; i < l.g.in.nodes.size(); ++i)
      if (l.g.in.nodes[i].id == nid) {
        // A node the kernel cannot run has no outbound to name.
        if (l.g.usable(i)) pool.push_back(i);
        break;
      }
  }
  if (pool.empty()) return;
  std::vector<std::string> names;
  for (std::size_t i : pool) {
    const std::string& tag = l.g.tag(i);
    // The group refers to nodes by tag, so a node whose outbound is not there yet is queued first.
    // Repeated tags are dropped from the name list, since a preset can list one node twice.
    if (!l.r.tags.count(tag)) {
      l.r.added_outbounds.push_back(*l.g.outbound(i));
      l.r.tags.insert_view(tag);
    }
    if (std::find(names.begin(), names.end(), tag) == names.end()) names.push_back(tag);
  }
  Json group;
  if (parse_strategy_mode(preset->mode) == StrategyMode::urltest) {
    group = group_outbound("urltest", "default-pool", names);
  } else {
    std::optional<std::string> selected;
    // A chosen node that is not in the pool leaves the selection empty, and the group keeps the
    // plain order.
    if (keeps_selected_first(preset->mode) && preset->selectedNodeId)
      for (std::size_t i : pool)
        if (l.g.in.nodes[i].id == *preset->selectedNodeId) {
          selected = l.g.tag(i);
          break;
        }
    std::vector<std::string> outs = names;
    if (selected) {
      // The selected tag moves to the front and the rest keep their order: a, b, c with b selected
      // becomes b, a, c.
      outs = {*selected};
      for (const auto& n : names)
        if (n != *selected) outs.push_back(n);
    }
    // Other modes ("fallback", "loadbalance") pick by hand too: a selector without test settings.
    group = group_outbound("selector", "default-pool", outs, selected);
  }
  // The group is only queued here; it reaches the configuration through merge_outbounds, so this
  // must run before that call.
  l.r.added_outbounds.push_back(std::move(group));
  l.r.tags.insert_view("default-pool");
  route["final"] = "default-pool";
}

// The active template's id and the kernel tags of its groups and rule sets.
struct TemplateTags {
  std::optional<std::string> id;
  std::vector<template_store::LayerRule> rules;
  std::map<std::string, std::string> groups, sets;
};

// Without an active template the result is empty, and the steps that use it find no groups, sets
// or rules to work on.
TemplateTags template_tags(const Generation& g) {
  TemplateTags t;
  const auto& tpl = g.in.active_template;
  if (!tpl) return t;
  t.id = tpl->id;
  template_store::RuleLayers layers = template_store::rule_layers(*tpl);
  // Only the rules are moved out; the strategies and rule sets of the same layers are still read
  // below.
  t.rules = std::move(layers.importedRules);
  t.groups = template_group_tags(tpl->id, layers.importedStrategies);
  t.sets = template_rule_set_tags(tpl->id, layers.importedRuleSets);
  return t;
}

// User rules that an enabled strategy names as its classifier.
std::set<std::string> classifier_rule_ids(const std::vector<Strategy>& strategies) {
  // The ids go to user_rule_group when the user layer is built, while strategy_rules builds the
  // same rules in the strategy layer.
  std::set<std::string> ids;
  for (const Strategy& s : strategies)
    if (enabled(s))
      for (const Classifier& c : declared_classifiers(s))
        if (c.type == "user_rule") ids.insert(c.ref);
  return ids;
}

// The rule sets the template's imported rules ask for.
rules::RuleSetRequests template_rule_set_requests(const TemplateTags& t, const std::string& proxy_tag) {
  // The conversion is run only for the set requests it records; the rules it returns are
  // discarded. Imported rules without a raw text line are skipped.
  rules::RuleSetRequests requests;
  for (const template_store::LayerRule& r : t.rules)
    if (r.raw && r.raw->get().is_string())
      (void)rules::convert_imported_rules(r.line(), t.groups, t.sets, proxy_tag, requests);
  return requests;
}

// Gives no rules when strict leak protection is off. Otherwise it gives two separate reject rules,
// one by port and one by address range, both limited to UDP so that TCP traffic is not matched.
std::vector<Json> leak_rules(const settings_store::Settings& settings) {
  std::vector<Json> leak;
  if (!settings.strictLeakProtection) return leak;
  leak.push_back(Json{{"action", "reject"}, {"network", "udp"}, {"port", Json::array({3478, 5349})}});
  leak.push_back(Json{{"action", "reject"},
                      {"network", "udp"},
                      {"ip_cidr", Json::array({"0.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4"})}});
  return leak;
}

// The outbounds added while routing go after the base ones; the first outbound of a tag stays, the list
// closed up in place. The tags kept, as views of the tags inside the outbounds: a moved value keeps its
// text where it is.
std::unordered_set<std::string_view> merge_outbounds(Json& base, OutboundResolver& r) {
  // The queued outbounds are moved out, so the resolver's list holds only emptied values
  // afterwards and anything queued later is lost. The returned views point into the base's
  // outbounds, whose tags must not be changed or removed while the set is in use.
  Json& outs = base["outbounds"];
  if (!outs.is_array()) outs = Json::array();
  auto& out_items = outs.get_ref<Json::array_t&>();
  out_items.reserve(out_items.size() + r.added_outbounds.size());
  for (Json& o : r.added_outbounds) out_items.push_back(std::move(o));
  std::unordered_set<std::string_view> out_tags;
  out_tags.reserve(out_items.size());
  std::size_t kept = 0;
  // Closes the list up in one pass. For tags a, b, a, c the third entry is dropped, c moves into
  // its slot and three entries remain. Base outbounds come first and so win over added ones of the
  // same tag. Entries without a text tag cannot be compared and are kept.
  for (std::size_t i = 0; i < out_items.size(); ++i) {
    Json& o = out_items[i];
    if (o.is_object())
      if (auto t = o.find("tag"); t != o.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
        if (!out_tags.insert(t->get_ref<const std::string&>()).second) continue;
    // The test avoids moving a value onto itself while nothing has been dropped yet.
    if (kept != i) out_items[kept] = std::move(o);
    ++kept;
  }
  out_items.erase(out_items.begin() + static_cast<std::ptrdiff_t>(kept), out_items.end());
  return out_tags;
}

// Rules the kernel would refuse, or whose outbound the document lacks, go: the real kernel finds a
// dangling outbound only when a connection matches it.
std::vector<Json> rules_the_kernel_takes(Generation& g, std::vector<Json> all,
                                         const std::unordered_set<std::string_view>& out_tags) {
  // Rules that pass keep their order. The warnings read each rule's "source", so the rules must
  // have been labelled before this runs.
  std::vector<Json> kept;
  kept.reserve(all.size());
  for (Json& rule : all) {
    auto source_of = [&rule] { return rule.value("source", std::string()); };
    if (auto taken = kernel_takes_rule(rule); !taken.ok()) {
      const std::string& why = taken.error();
      const std::string source = source_of();
      const auto named = util::text_member(rule, "id");
      const std::string id = named ? "「" + *named + "」" : "";
      g.warn(source + "规则" + id +
             "内核不接受（" + why + "），已略过");
      continue;
    }
    // Only a text outbound is looked up; a rule without one, such as a reject, passes this test.
    if (auto o = rule.find("outbound"); o != rule.end() && o->is_string() && !out_tags.contains(o->get_ref<const std::string&>())) {
      g.warn(source_of() + "规则指向的出站「" + o->get<std::string>() + "」不存在，已略过");
      continue;
    }
    kept.push_back(std::move(rule));
  }
  return kept;
}

// The sets named by a rule, its logical members' included.
void named_sets(const Json& rule, std::set<std::string>& out) {
  // A "rule_set" may be one text or a list of texts, and logical rules are followed to any depth.
  // The output set folds repeated names.
  if (!rule.is_object()) return;
  if (auto rs = rule.find("rule_set"); rs != rule.end()) {
    if (rs->is_string()) out.insert(rs->get<std::string>());
    else if (rs->is_array())
      for (const Json& t : *rs)
        if (t.is_string()) out.insert(t.get<std::string>());
  }
  if (auto subs = rule.find("rules"); subs != rule.end() && subs->is_array())
    for (const Json& sub : *subs) named_sets(sub, out);
}

// A set a route or DNS rule names but that has no content matches nothing: the generation says so,
// once per set.
void warn_unavailable_sets(Generation& g, const Json& config, const std::map<std::string, std::string>& unavailable) {
  // Reads the configuration's finished rules, so a set named only by rules that were dropped on
  // the way gives no warning.
  if (unavailable.empty()) return;
  std::set<std::string> named;
  for (const char* section : {"route", "dns"})
    if (auto s = config.find(section); s != config.end() && s->is_object())
      if (auto rules = s->find("rules"); rules != s->end() && rules->is_array())
        for (const Json& rule : *rules) named_sets(rule, named);
  for (const auto& [tag, what] : unavailable)
    if (named.count(tag)) g.warn(what + "，按空规则集生成，用到它的规则暂不命中");
}

// The name shown to the user, or the id when the name is unset or empty, so a warning always has
// something to point with.
std::string rule_label(const UserRule& u) { return u.name && !u.name->empty() ? *u.name : u.id; }

// Every stored name that points at nothing is left out of the configuration; the generation says
// which, so a deleted record never changes the routing silently. Many missing nodes of one strategy
// give one line.
void warn_dangling_references(Generation& g, const StrategyIndex& index,
                              const std::vector<std::pair<std::string, std::string>>& set_names) {
  // This step only reports and changes nothing. Set names are compared with the catalog's declared
  // names, the same list the rule builders use to find tags.
  auto set_exists = [&](const std::string& name) {
    return std::any_of(set_names.begin(), set_names.end(), [&](const auto& n) { return n.first == name; });
  };
  for (const UserRule& u : g.in.user_rules) {
    if (u.enabled && !*u.enabled) continue;
    if (is_rule_set_type(u.type) && !set_exists(u.value))
      g.warn("规则「" + rule_label(u) + "」指向的规则集「" + u.value + "」不存在，已略过该规则");
    if (u.conditions)
      for (const RuleCondition& c : *u.conditions)
        if (is_rule_set_type(c.type) && !set_exists(c.value))
          g.warn("规则「" + rule_label(u) + "」的条件指向的规则集「" + c.value + "」不存在，已略过该条件");
  }
  for (const Strategy& s : g.in.strategies) {
    if (!enabled(s)) continue;
    // Missing nodes are counted and the first is kept as the example, so three missing nodes give
    // one line with the number 3 and the first id. Missing member strategies are reported one by
    // one.
    std::size_t missing_nodes = 0;
    std::string first_missing;
    for (const StrategyMember& m : s.members) {
      if (m.type == "exit" && !g.by_id(m.ref)) {
        if (missing_nodes++ == 0) first_missing = m.ref;
      } else if (m.type == "strategy" && !index.count(m.ref)) {
        g.warn("策略「" + s.name + "」的成员策略「" + m.ref + "」不存在，已略过");
      }
    }
    if (missing_nodes == 1) g.warn("策略「" + s.name + "」的成员节点「" + first_missing + "」不存在，已略过");
    else if (missing_nodes > 1)
      g.warn("策略「" + s.name + "」有 " + std::to_string(missing_nodes) + " 个成员节点不存在（如「" + first_missing +
             "」），已略过");
    // The selected member may be a node id, a strategy key or one of the built-in exits "direct"
    // and "block"; only a value that is none of these is reported.
    if (s.selectedMemberId && !g.by_id(*s.selectedMemberId) && !index.count(*s.selectedMemberId) &&
        *s.selectedMemberId != "direct" && *s.selectedMemberId != "block")
      g.warn("策略「" + s.name + "」选中的成员「" + *s.selectedMemberId + "」不存在，已改用默认成员");
    if (s.targetStrategyId && !index.count(*s.targetStrategyId))
      g.warn("策略「" + s.name + "」的目标策略「" + *s.targetStrategyId + "」不存在，已略过");
    for (const Classifier& c : declared_classifiers(s))
      if (c.type == "rule_set" && !set_exists(c.ref))
        g.warn("策略「" + s.name + "」的分类规则集「" + c.ref + "」不存在，已略过");
  }
}

}  // namespace

// Runs the layers in order and returns the completed configuration. The base is taken by value and
// changed in place; the resolver and the index live only for this call.
Json apply_routing_layers(Generation& g, Json base, const std::string& proxy_tag) {
  const StrategyIndex index = index_strategies(g.in.strategies);
  const TemplateTags tpl = template_tags(g);
  OutboundResolver r = new_outbound_resolver(g, base["outbounds"], index, proxy_tag, tpl.groups);
  const RuleSetCatalog catalog = rule_set_catalog(g.in.rule_sets, g.in.user_rules, g.in.strategies, tpl.id);
  Layers l{g, r, index, proxy_tag, catalog.names};
  warn_dangling_references(g, index, catalog.names);

  // Built before the strategy layer, but placed after it in the final list.
  std::vector<Json> user =
      rules::user_rule_group(g.in.user_rules, classifier_rule_ids(g.in.strategies), catalog.names, proxy_tag);
  route_rules_to_strategies(l, user);
  const rules::RuleSetRequests requests = template_rule_set_requests(tpl, proxy_tag);

  std::vector<Json> policies;
  // Policies get the resolver too, so they belong to the steps that must come before the outbounds
  // are merged.
  for (const util::JsonValue& p : g.in.service_policies)
    if (auto rule = service_policy_rule(g, *p, r, proxy_tag)) policies.push_back(std::move(*rule));

  // Filled while the sets are declared, as tag and description; it is used only at the end, when
  // it is known which sets the rules really name.
  std::map<std::string, std::string> unavailable;
  std::vector<Json> entries = declare_rule_sets(catalog.entries, tpl.id, requests, g.settings, g.in.data_dir,
                                                 g.in.rule_set_folder, &g.warnings, &unavailable);
  std::vector<Json> leak = leak_rules(g.settings);

  const auto strategies = indexed_strategies(g, index);
  // Chains and groups come before strategy_rules, whose reach test looks for their tags.
  add_chain_outbounds(l, strategies);
  add_group_outbounds(l, strategies);
  std::vector<Json> flow = strategy_rules(l, strategies);

  Json& route = base["route"];
  const Json no_rules = Json::array();
  // Refers to the base's rules without copying them. The four extractions below must finish before
  // route["rules"] is overwritten with the new list.
  const Json& base_rules = route.contains("rules") ? route["rules"] : no_rules;
  std::vector<Json> hijack = take_hijack_dns_rules(base_rules);
  std::vector<Json> sniff = take_sniff_rules(base_rules);
  std::vector<Json> guard = take_lan_guard_rules(base_rules);
  std::vector<Json> builtin = take_builtin_rules(base_rules);

  // The preset applies only when the strategies gave at least one rule; otherwise the base's final
  // exit stands.
  if (!flow.empty()) apply_default_preset(l, route);
  const std::unordered_set<std::string_view> out_tags = merge_outbounds(base, r);

  std::set<std::string> defined;
  // The tags are read before the entries are moved into the route on the next line. Each entry
  // must hold a text "tag".
  for (const Json& e : entries) defined.insert(e["tag"].get<std::string>());
  if (!entries.empty()) route["rule_set"] = Json(std::move(entries));

  std::vector<Json> all;
  auto label = [&](std::vector<Json>& group, const char* source) {
    for (Json& rule : group) {
      rule["source"] = source;
      all.push_back(std::move(rule));
    }
  };
  // The order of these calls is the order of the rules in the route, so moving one changes which
  // rules stand ahead of others. The LAN guard and the remaining built-in rules share a label but
  // stand at opposite ends.
  label(guard, kLabelBuiltin);
  label(hijack, kLabelHijackDns);
  label(leak, kLabelStrictLeak);
  label(sniff, kLabelSniff);
  label(policies, kLabelServicePolicy);
  label(flow, kLabelStrategy);
  label(user, kLabelUserRule);
  label(builtin, kLabelBuiltin);
  // Normalizing against the declared sets comes first, then the kernel check and the outbound
  // check, so the latter two judge rules in their final form.
  route["rules"] = Json(rules_the_kernel_takes(g, normalize_rules(std::move(all), defined), out_tags));

  // The DNS rules may name only declared sets as well.
  if (auto dns = base.find("dns"); dns != base.end() && dns->is_object())
    if (auto dr = dns->find("rules"); dr != dns->end() && dr->is_array()) {
      // Works on a copy of the list, because the array it came from is replaced by the result.
      std::vector<Json> list(dr->begin(), dr->end());
      *dr = Json(normalize_rules(std::move(list), defined));
    }
  warn_unavailable_sets(g, base, unavailable);
  return base;
}

}  // namespace zephlin::config::effective
