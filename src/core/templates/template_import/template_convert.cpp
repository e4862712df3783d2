#include "core/templates/template_import/template_convert.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/rulesets/builtin_rulesets/builtin_rulesets.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "core/rules/rules/route_rules.hpp"
#include "core/templates/template_import/template_import.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/templates/template_import/template_logic.hpp"
#include "util/text/unicode.hpp"
#include "util/time_util.hpp"

namespace zephlin::template_import {
namespace {

using util::Json;
namespace text = util::text;

std::string fmt2(const char* prefix, const std::string& a, const std::string& b) { return prefix + a + "_" + b; }

bool made_by_template(const std::optional<std::string>& source) { return source && source->rfind("tpl_", 0) == 0; }

template <class T>
void drop_template_records(std::vector<T>& list) {
  std::erase_if(list, [](const T& r) { return made_by_template(r.sourceTemplateId); });
}

// Well-known rule-set names (lower case) and where their files are published.
std::map<std::string, std::string> template_rule_set_table(const RuleSetBases& b) {
  std::map<std::string, std::string> table;
  for (const char* site : {"Google", "YouTube", "Netflix", "Twitter", "Facebook", "Instagram", "Telegram", "GitHub",
                           "Microsoft", "Apple", "Amazon", "Disney", "OpenAI", "CN", "Category-Ads-All", "Private"})
    table["geosite-" + text::to_lower(site)] = b.geosite_rule_set + "/geosite-" + text::to_lower(site) + ".srs";
  table["geosite-gfw"] = b.domain_list + "/gfw.list";
  table["geosite-ai"] = b.domain_list + "/ai.list";
  for (const char* cc : {"CN", "HK", "TW", "JP", "US", "KR", "SG", "DE", "UK", "Private"})
    table["geoip-" + text::to_lower(cc)] = b.geoip_list + "/" + text::to_lower(cc) + ".srs";
  return table;
}

const char* condition_label(const std::string& match_type, bool& rule_set) {
  rule_set = false;
  static const std::map<std::string, const char*> plain = {
      {"domain", "域名"},       {"domain_suffix", "域名后缀"}, {"domain_keyword", "域名关键词"},
      {"domain_regex", "域名正则"}, {"ip_cidr", "IP 地址/网段"}, {"port", "端口"}};
  if (auto it = plain.find(match_type); it != plain.end()) return it->second;
  if (match_type == "rule_set" || match_type == "geo_site" || match_type == "geo_ip") {
    rule_set = true;
    return "规则集";
  }
  return nullptr;
}


// The rule line a semantic group's matcher came from: the imported rule at its "clashLine".
std::string matcher_line(const Json& doc, const std::vector<template_store::LayerRule>& imported_rules, std::size_t group,
                         std::size_t matcher) {
  const Json* groups = doc.is_object() && doc.contains("semanticGroups") ? &doc["semanticGroups"] : nullptr;
  if (!groups || !groups->is_array() || group >= groups->size()) return "";
  const Json& g = (*groups)[group];
  if (!g.is_object() || !g.contains("matchers") || !g["matchers"].is_array() || matcher >= g["matchers"].size()) return "";
  const Json& m = g["matchers"][matcher];
  if (!m.is_object() || !m.contains("clashLine") || !m["clashLine"].is_number_unsigned()) return "";
  const auto line = m["clashLine"].get<std::uint64_t>();
  if (line >= imported_rules.size()) return "";
  return imported_rules[line].line();
}

// m of "tplgrp_<tpl>_<m>", by the same digit rule as rule-set ids.
std::optional<std::uint64_t> group_index(const std::string& outbound, const std::string& tpl) {
  const std::string prefix = "tplgrp_" + tpl + "_";
  if (outbound.rfind(prefix, 0) != 0) return std::nullopt;
  return ruleset_store::parse_tplset_index("tplset_" + tpl + "_" + outbound.substr(prefix.size()), tpl);
}

// A classifier of its own beside a group's OR of plain conditions: an AND line's alternative, or a NOT
// line (its conditions inverted).
struct OwnRule {
  std::vector<RuleCondition> conditions;
  std::string logic = "and";
  bool invert = false;
};

// One template's conversion: what the template says, and the records made from it so far.
class Conversion {
 public:
  Conversion(const TemplateRecord& record, const util::Clock& clock, const RuleSetBases& bases)
      : record_(record),
        doc_(record.ruleLayers.get()),
        tpl_(record.id),
        now_(time_util::to_rfc3339_local(clock.now())),
        stamp_(record.importedAt.empty() ? now_ : record.importedAt),
        layers_(template_store::rule_layers(record)),
        bases_(bases),
        groups_(imported_strategies(doc_)),
        imported_sets_(template_store::layer_imported_rule_sets(doc_)),
        table_(template_rule_set_table(bases)) {
    for (std::size_t i = 0; i < groups_.size(); ++i) group_refs_[groups_[i].name] = numbered("tplgrp_", i);
    for (std::size_t i = 0; i < imported_sets_.size(); ++i) {
      set_tags_[imported_sets_[i].name] = numbered("rs_tpl_", i);
      template_sets_[text::to_lower(imported_sets_[i].name)] = &imported_sets_[i];
    }
  }

  // The rules, with the policies and rule sets they make: from semantic groups when the template has them,
  // otherwise from its imported rules.
  void add_rules() {
    const auto semantic = template_store::layer_semantic_groups(doc_);
    if (!semantic.empty()) {
      for (std::size_t n = 0; n < semantic.size(); ++n)
        if (!semantic[n].isDefault) add_semantic_group(semantic[n], n);
      return;
    }
    // Group 0 is the default only when the template has one; otherwise the proxy outbound.
    const std::string default_out = groups_.empty() ? std::string("proxy") : numbered("tplgrp_", 0);
    for (std::size_t k = 0; k < layers_.importedRules.size(); ++k) add_imported_rule(layers_.importedRules[k], k, default_out);
  }

  // The template's rule sets that no semantic group already made.
  void add_imported_rule_sets() {
    for (std::size_t i = 0; i < imported_sets_.size(); ++i) {
      const auto& s = imported_sets_[i];
      if (created_.count(s.name)) continue;
      imported_entries_.push_back(remote_set(numbered("tplset_", i), record_.name + " · " + s.name, s.url, "待手动更新"));
    }
  }

  void add_strategies(const std::vector<ProxyNode>& nodes) {
    static const std::map<std::string, std::string> kinds = {
        {"load-balance", "负载均衡"}, {"url-test", "智能"}, {"fallback", "故障转移"}};
    const MemberMatcher matcher(nodes);
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      std::set<std::size_t> visited;
      auto ids = expand_group_nodes(groups_, i, matcher, visited);
      Strategy s;
      s.id = numbered("tplstrategy_", i);
      s.name = record_.name + " · " + groups_[i].name;
      auto k = kinds.find(groups_[i].kind);
      s.kind = k == kinds.end() ? "手动" : k->second;
      for (const auto& id : ids) s.members.push_back({"exit", id});
      s.nodeCount = ids.size();
      s.nodeIds = std::move(ids);
      s.tag = numbered("tplgrp_", i);
      mark_source(s);
      s.createdAt = now_;
      s.updatedAt = now_;
      imported_.push_back(std::move(s));
    }
  }

  // The lists kept (records of earlier templates already dropped) followed by the new records.
  Converted into(std::vector<UserRule> rules, std::vector<RuleSetEntry> rule_sets, std::vector<Strategy> strategies) {
    Converted out;
    out.rules = std::move(rules);
    append(out.rules, new_rules_);
    out.rule_sets = std::move(rule_sets);
    append(out.rule_sets, imported_entries_);
    append(out.rule_sets, semantic_sets_);
    out.strategies = std::move(strategies);
    append(out.strategies, imported_);
    append(out.strategies, policies_);
    return out;
  }

 private:
  std::string numbered(const char* prefix, std::size_t i) const { return fmt2(prefix, tpl_, std::to_string(i)); }

  template <class T>
  static void append(std::vector<T>& to, std::vector<T>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }

  // Every record the template makes names the template and, when known, its subscription.
  template <class R>
  void mark_source(R& r) const {
    r.sourceTemplateId = tpl_;
    r.sourceSubscriptionId = layers_.sourceSubscriptionId;
    r.sourceSubscriptionName = layers_.sourceSubscriptionName;
  }

  RuleSetEntry remote_set(std::string id, std::string name, const std::optional<std::string>& address,
                          const char* status) const {
    RuleSetEntry e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.type = "REMOTE";
    if (address) e.url = builtin_rulesets::to_singbox_ruleset_url(*address);
    e.updatedAt = stamp_;
    e.autoUpdate = "24h";
    e.channel = "direct";
    e.lastStatus = status;
    mark_source(e);
    return e;
  }

  // A semantic group's rule-set matcher: the set is made once per name, from the template's own sets, the
  // table of well-known ones, or the GeoIP/GeoSite bases.
  RuleCondition rule_set_condition(const LayerMatcher& m, const std::string& gn) {
    const std::string& v = m.matchValue;
    const std::string lv = text::to_lower(v);
    const std::string display = m.matchType == "geo_site" ? "GeoSite-" + v : m.matchType == "geo_ip" ? "GeoIP-" + v : v;
    std::string name = display;
    std::optional<std::string> address;
    if (auto it = template_sets_.find(lv); it != template_sets_.end()) {
      name = it->second->name;
      address = it->second->url;
    }
    if (!address) {
      if (auto row = table_.find(text::to_lower(display)); row != table_.end()) {
        address = row->second;
      } else if (m.matchType == "geo_ip" && lv.size() == 2) {
        address = bases_.geoip_rule_set + "/geoip-" + lv + ".srs";
      } else if (m.matchType == "geo_site") {
        address = bases_.geosite_rule_set + "/geosite-" + rules::geosite_alias(lv) + ".srs";
      }
    }
    if (created_.insert(name).second)
      semantic_sets_.push_back(
          remote_set("tplrs_" + tpl_ + "_g" + gn + "_" + name, name, address, address ? "待手动更新" : "缺少 URL"));
    return {"规则集", name};
  }

  // A matcher that is no rule set. The rule line it came from decides when there is one (the
  // classification folds SRC-PORT into "port" and drops the rest); a logical line adds its alternatives:
  // one condition joins the group's own, more become an AND classifier of their own; a NOT line is a
  // classifier of its own that matches what its conditions do not.
  void add_line_conditions(const LayerMatcher& m, const char* label, std::size_t n, std::size_t j, const std::string& gn,
                           std::vector<RuleCondition>& conditions, std::vector<OwnRule>& own_rules) {
    const std::string raw = matcher_line(doc_, layers_.importedRules, n, j);
    if (raw.empty()) {  // no line to read: the classification's type and value
      if (label) conditions.push_back({label, m.matchValue});
      return;
    }
    auto leaves = [&](const Alternative& a) {
      std::vector<RuleCondition> all;
      for (const LogicCondition& c : a) {
        if (c.plain) {
          all.push_back(*c.plain);
          continue;
        }
        const char* kind = c.set->type == "GEOIP" ? "geo_ip" : c.set->type == "GEOSITE" ? "geo_site" : "rule_set";
        all.push_back(rule_set_condition(LayerMatcher{kind, c.set->value}, gn));
      }
      return all;
    };
    const std::string logical = logical_type(raw);
    if (logical == "NOT") {
      auto negated = negated_rule(raw);
      if (!negated.ok()) return;  // named among the template's warnings when it was imported
      own_rules.push_back(OwnRule{leaves(negated->conditions), negated->logic, true});
      return;
    }
    if (!logical.empty()) {
      auto alternatives = logical_alternatives(raw);
      if (!alternatives.ok()) return;  // named among the template's warnings when it was imported
      for (const Alternative& a : *alternatives) {
        std::vector<RuleCondition> all = leaves(a);
        if (all.size() == 1) conditions.push_back(std::move(all.front()));
        else own_rules.push_back(OwnRule{std::move(all)});
      }
      return;
    }
    const auto parts = rule_line_parts(raw);
    bool src = false;
    for (std::size_t i = 2; i < parts.size(); ++i) src = src || text::to_lower(parts[i]) == "src";
    if (parts.size() >= 2)
      if (auto c = line_condition(parts[0], parts[1], src)) conditions.push_back(std::move(*c));
  }

  // A semantic group becomes a classifying rule (one more per AND line) and one policy that sends its traffic.
  void add_semantic_group(const LayerSemanticGroup& g, std::size_t n) {
    const std::string gn = std::to_string(n);
    std::vector<RuleCondition> conditions;
    std::vector<OwnRule> own_rules;  // each a classifier of its own
    for (std::size_t j = 0; j < g.matchers.size(); ++j) {
      const auto& m = g.matchers[j];
      bool is_set = false;
      const char* label = condition_label(m.matchType, is_set);
      // GEOIP,LAN names the private ranges, which the kernel matches itself: no list to download.
      if (m.matchType == "geo_ip" && text::to_lower(text::trim(m.matchValue)) == "lan")
        conditions.push_back({"私有 IP", "true"});
      else if (is_set) conditions.push_back(rule_set_condition(m, gn));
      else add_line_conditions(m, label, n, j, gn, conditions, own_rules);
    }
    std::erase_if(own_rules, [](const OwnRule& r) { return r.conditions.empty(); });
    if (conditions.empty() && own_rules.empty()) return;
    std::optional<std::string> cls_logic;
    bool cls_invert = false;
    if (conditions.empty()) {
      conditions = std::move(own_rules.front().conditions);
      cls_logic = own_rules.front().logic;
      cls_invert = own_rules.front().invert;
      own_rules.erase(own_rules.begin());
    }

    UserRule cls;
    cls.id = "tplcls_" + tpl_ + "_g" + gn;
    cls.name = g.name;
    cls.type = conditions.front().type;
    cls.value = conditions.front().value;
    cls.conditions = conditions;
    cls.logic = cls_logic.value_or("or");
    if (cls_invert) cls.invert = true;
    mark_source(cls);
    cls.enabled = true;
    cls.createdAt = stamp_;
    cls.updatedAt = stamp_;

    Strategy policy;
    policy.id = "tplpolicy_" + tpl_ + "_g" + gn;
    policy.name = record_.name + " · " + g.name;
    policy.kind = "selector";
    policy.classifiers = std::vector<Classifier>{{"user_rule", cls.id}};
    for (std::size_t k = 0; k < own_rules.size(); ++k) {
      UserRule extra = cls;
      extra.id = cls.id + (own_rules[k].invert ? "_not" : "_and") + std::to_string(k);
      extra.type = own_rules[k].conditions.front().type;
      extra.value = own_rules[k].conditions.front().value;
      extra.conditions = std::move(own_rules[k].conditions);
      extra.logic = own_rules[k].logic;
      extra.invert = own_rules[k].invert ? std::optional<bool>(true) : std::nullopt;
      policy.classifiers->push_back({"user_rule", extra.id});
      new_rules_.push_back(std::move(extra));
    }
    if (g.action == "direct") {
      policy.behavior = "direct";
    } else if (g.action == "reject") {
      policy.behavior = "block";
    } else {
      policy.behavior = "selector";
      // Without any imported group there is none to name: the policy then follows the proxy outbound.
      if (!groups_.empty()) {
        std::size_t p = 0;
        for (std::size_t i = 0; i < groups_.size(); ++i)
          if (groups_[i].name == g.target) p = i;  // the later one wins, as in the reference table
        policy.target = numbered("tplgrp_", p);
        policy.targetStrategyId = numbered("tplstrategy_", p);
      }
    }
    policy.priority = g.priority;
    if (g.needsConfirmation) policy.needsConfirmation = true;
    policy.enabled = true;
    mark_source(policy);
    policy.createdAt = stamp_;
    policy.updatedAt = stamp_;
    new_rules_.push_back(std::move(cls));
    policies_.push_back(std::move(policy));
  }

  // One imported Clash rule line, kept as written and pointed at the template's group and rule set.
  void add_imported_rule(const template_store::LayerRule& element, std::size_t k, const std::string& default_out) {
    const std::string raw = element.line();
    rules::RuleSetRequests scratch;
    auto converted = rules::convert_imported_rules(raw, group_refs_, set_tags_, default_out, scratch);
    std::string outbound = default_out;
    if (converted && converted->contains("outbound") && (*converted)["outbound"].is_string())
      outbound = (*converted)["outbound"].get<std::string>();
    UserRule r;
    r.id = numbered("tplrule_", k);
    r.type = "模板流分类";
    r.value = element.raw ? element.raw->get().dump() : "null";
    r.action = outbound == "block" ? "block" : outbound == "direct" ? "direct" : "proxy";
    r.outbound = outbound;
    if (auto m = group_index(outbound, tpl_)) r.strategyId = numbered("tplstrategy_", *m);
    if (converted && converted->contains("rule_set") && (*converted)["rule_set"].is_array() &&
        !(*converted)["rule_set"].empty() && (*converted)["rule_set"][0].is_string()) {
      // The converter names template sets by their kernel tag; map it back to the set's id.
      const std::string tag = (*converted)["rule_set"][0].get<std::string>();
      const std::string tag_prefix = "rs_tpl_" + tpl_ + "_";
      std::string as_id = tag.rfind(tag_prefix, 0) == 0 ? "tplset_" + tpl_ + "_" + tag.substr(tag_prefix.size()) : tag;
      if (auto i = ruleset_store::parse_tplset_index(as_id, tpl_)) r.ruleSetId = numbered("tplset_", *i);
    }
    mark_source(r);
    r.enabled = true;
    r.createdAt = now_;
    r.updatedAt = now_;
    new_rules_.push_back(std::move(r));
  }

  const TemplateRecord& record_;
  const Json& doc_;
  const std::string& tpl_;
  const std::string now_;
  const std::string stamp_;
  const template_store::RuleLayers layers_;
  const RuleSetBases& bases_;
  const std::vector<LayerStrategy> groups_;
  const std::vector<LayerRuleSet> imported_sets_;
  const std::map<std::string, std::string> table_;
  std::map<std::string, std::string> group_refs_;
  std::map<std::string, std::string> set_tags_;
  std::map<std::string, const LayerRuleSet*> template_sets_;
  std::set<std::string> created_;

  std::vector<UserRule> new_rules_;
  std::vector<RuleSetEntry> semantic_sets_;
  std::vector<RuleSetEntry> imported_entries_;
  std::vector<Strategy> policies_;
  std::vector<Strategy> imported_;
};

}  // namespace

const RuleSetBases& default_rule_set_bases() {
  static const RuleSetBases bases{endpoints::kGeositeRuleSetBase, endpoints::kGeoipRuleSetBase,
                                  endpoints::kGeoipListBase, endpoints::kDomainListBase};
  return bases;
}

Converted convert(std::vector<UserRule> rules, std::vector<RuleSetEntry> rule_sets, std::vector<Strategy> strategies,
                  const TemplateRecord& record, const std::vector<ProxyNode>& nodes, const util::Clock& clock,
                  const RuleSetBases& bases) {
  drop_template_records(rules);
  drop_template_records(rule_sets);
  drop_template_records(strategies);
  Conversion c(record, clock, bases);
  c.add_rules();
  c.add_imported_rule_sets();
  c.add_strategies(nodes);
  return c.into(std::move(rules), std::move(rule_sets), std::move(strategies));
}

}  // namespace zephlin::template_import
