#pragma once
// Route rules from the user's rules and from a template's Clash-style rule lines. Pure functions.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace zephlin {
struct UserRule;
struct RuleCondition;
}  // namespace zephlin

namespace zephlin::rules {

// Rule-set display name → kernel tag, walked in the rule-set catalog's order.
using NameToTag = std::vector<std::pair<std::string, std::string>>;
// Rule-set requests by tag: {"file_stem", "tag"}.
using RuleSetRequests = std::map<std::string, util::Json>;

// The fields of one condition added to `rule`; nothing when the type is unknown or the value does not fit.
void condition_to_field(util::Json& rule, const std::string& type, const std::string& value);
// Why a rule cannot be stored (unknown type or action, a value that does not fit its type), or nothing.
std::optional<std::string> rule_problem(const UserRule& rule);
std::optional<util::Json> rule_to_route_rule(const UserRule& rule, const std::string& outbound);
std::vector<RuleCondition> map_rule_set_conditions(const std::vector<RuleCondition>& conditions,
                                                   const NameToTag& names);
UserRule ruleset_ref_names(const UserRule& rule, const NameToTag& names);
std::optional<util::Json> user_route_rule(const UserRule& rule, const NameToTag& names, const std::string& proxy_tag);
// Rules that have an action and are not a strategy's classifier, in stored order. A rule switched off
// routes nothing; a "block" or "direct" rule goes there instead of the proxy.
std::vector<util::Json> user_rule_group(const std::vector<UserRule>& rules, const std::set<std::string>& classifiers,
                                        const NameToTag& names, const std::string& proxy_tag);

// One Clash-style line ("TYPE,value,policy[,no-resolve][,src]") as a route rule; the geosite and
// geoip lists it names are added to `requests`.
std::optional<util::Json> convert_imported_rules(const std::string& line,
                                                 const std::map<std::string, std::string>& policies,
                                                 const std::map<std::string, std::string>& providers,
                                                 const std::string& default_outbound, RuleSetRequests& requests);
std::string geosite_alias(const std::string& name);

// A port number: optional "+", ASCII digits, 1..65535.
std::optional<std::uint16_t> port_number(std::string_view text);

}  // namespace zephlin::rules
