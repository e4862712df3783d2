#pragma once
// The routing side of generation: which rule sets the document declares and in what form, and the
// route rules in their labelled groups. Internal to generation; exposed for the tests of each step.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/rules/rules/route_rules.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
struct RuleSetEntry;
struct UserRule;
struct Strategy;
struct Classifier;
}  // namespace zephlin

namespace zephlin::config::effective {

using config::RuleSetFolder;

// The "source" labels of the route's rule groups, in the order the groups stand in "route"."rules".
inline constexpr const char* kLabelHijackDns = "DNS 劫持";
inline constexpr const char* kLabelStrictLeak = "严格防泄漏";
inline constexpr const char* kLabelSniff = "嗅探";
inline constexpr const char* kLabelServicePolicy = "服务策略";
inline constexpr const char* kLabelStrategy = "流策略";
inline constexpr const char* kLabelUserRule = "用户自定义";
inline constexpr const char* kLabelBuiltin = "内置";

// The one domain a placeholder rule set holds; it can never be looked up.
inline constexpr const char* kDegradedDomain = "zephlin-degraded.invalid";

// A user rule's or a condition's type naming a rule set.
bool is_rule_set_type(const std::string& type);
// The classifiers a strategy declares: the list when present (even empty), else the single pair.
std::vector<Classifier> declared_classifiers(const Strategy& s);

// Item name → "tplgrp_<id>_<n>" / "rs_tpl_<id>_<n>", n the item's position; a later name replaces.
std::map<std::string, std::string> template_group_tags(const std::string& template_id,
                                                       const std::vector<template_store::LayerEntry>& items);
std::map<std::string, std::string> template_rule_set_tags(const std::string& template_id,
                                                          const std::vector<template_store::LayerEntry>& items);

struct RuleSetCatalog {
  std::vector<RuleSetEntry> entries;  // built-in, then the user's own, then imported ones
  rules::NameToTag names;             // display name → tag, the first entry of a name wins
};
RuleSetCatalog rule_set_catalog(const std::vector<RuleSetEntry>& stored, const std::vector<UserRule>& user_rules,
                                const std::vector<Strategy>& strategies,
                                const std::optional<std::string>& template_id);

// The "route"."rule_set" entries: a local file, or the placeholder when there is none the kernel can
// read. Text sets come as the step before generation prepared them (`seen`). What had to become a
// placeholder is said in `warnings` when given. A set that has no file yet (built in, remote, or asked
// for by a template) is not a fault until a rule names it: its tag and a phrase naming it go into
// `unavailable` when given.
std::vector<util::Json> declare_rule_sets(const std::vector<RuleSetEntry>& catalog,
                                          const std::optional<std::string>& template_id,
                                          const rules::RuleSetRequests& requests,
                                          const settings_store::Settings& settings,
                                          const std::string& data_dir, const RuleSetFolder& seen,
                                          std::vector<std::string>* warnings = nullptr,
                                          std::map<std::string, std::string>* unavailable = nullptr);
// A converted text set the kernel can load: its rules hold conditions it reads.
util::Status converted_loadable(const std::string& text);
// The warning of a text set whose content is not UTF-8 text.
std::string text_set_unreadable(const std::string& name);
util::Json degraded_ruleset(const std::string& tag);

// Rules naming only undeclared rule sets go (a logical rule left without sub-rules too); names of
// undeclared sets are dropped from the rest.
std::vector<util::Json> normalize_rules(std::vector<util::Json> rules, const std::set<std::string>& defined_tags);
// Copies the members of routeOptions into the rule (theirs win); only the fields the kernel takes for
// the rule's action and of the right JSON kind, the others are named in `dropped`.
void merge_route_options(util::Json& rule, const util::Json* route_options,
                         std::vector<std::string>* dropped = nullptr);

// The base rules by "action": exactly "hijack-dns", exactly "sniff", and everything else.
std::vector<util::Json> take_hijack_dns_rules(const util::Json& rules);
std::vector<util::Json> take_sniff_rules(const util::Json& rules);
// The LAN inbound's refusals of the host's loopback addresses (kept out of take_builtin_rules).
std::vector<util::Json> take_lan_guard_rules(const util::Json& rules);
std::vector<util::Json> take_builtin_rules(const util::Json& rules);

// Whether every member of the rule (and of its sub-rules) is one the kernel's route rules take, with
// port ranges in its "a:b" form; a "a-b" range is rewritten to that form on the way.
util::Status kernel_takes_rule(util::Json& rule);

}  // namespace zephlin::config::effective
