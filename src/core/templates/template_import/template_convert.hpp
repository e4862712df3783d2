#pragma once
// A template's layer document turned into user rules, rule sets and strategies. Pure: the caller
// hands in copies of the store lists and replaces the stores' lists with the result.
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "core/templates/template_store/template_record.hpp"

namespace zephlin::util {
class Clock;
}

namespace zephlin::template_import {

struct Converted {
  std::vector<UserRule> rules;
  std::vector<RuleSetEntry> rule_sets;
  std::vector<Strategy> strategies;
};

// Where rule sets named by their well-known names are downloaded from.
struct RuleSetBases {
  std::string geosite_rule_set;
  std::string geoip_rule_set;
  std::string geoip_list;
  std::string domain_list;
};
const RuleSetBases& default_rule_set_bases();

// Drops every record an earlier template made, then appends this template's.
Converted convert(std::vector<UserRule> rules, std::vector<RuleSetEntry> rule_sets, std::vector<Strategy> strategies,
                  const TemplateRecord& record, const std::vector<ProxyNode>& nodes, const util::Clock& clock,
                  const RuleSetBases& bases);

}  // namespace zephlin::template_import
