#pragma once
// A user rule: one traffic classifier of the user's own routing list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {

struct RuleCondition {
  std::string type;
  std::string value;
  bool operator==(const RuleCondition&) const = default;
};

struct UserRule {
  std::string id;
  std::optional<std::string> name;
  std::string type;
  std::string value;
  std::optional<std::vector<RuleCondition>> conditions;
  std::optional<std::string> logic;
  std::optional<std::string> source;
  std::optional<std::string> sourceTemplateId;
  std::optional<std::string> sourceSubscriptionId;
  std::optional<std::string> sourceSubscriptionName;
  std::optional<bool> enabled;
  std::optional<std::string> action;
  std::optional<std::string> outbound;
  std::optional<std::string> ruleSetId;
  std::optional<std::string> strategyId;
  std::string createdAt;
  std::string updatedAt;
  bool operator==(const UserRule&) const = default;
};

namespace rule_store {

// Object or array form; text readers add " at line L column C" to their messages.
util::Result<UserRule> read_rule_text(std::string_view text);
util::Result<UserRule> read_rule_value(const util::Json& value);
util::Result<std::vector<UserRule>> read_rules_text(std::string_view text);
util::Result<std::vector<UserRule>> read_rules_value(const util::Json& value);
util::Result<RuleCondition> read_condition_value(const util::Json& value);

// Declared member order, absent optional members left out.
util::OJson rule_to_json(const UserRule& rule);
util::OJson rules_to_json(const std::vector<UserRule>& rules);
std::string rule_to_compact(const UserRule& rule);
std::string rules_to_pretty(const std::vector<UserRule>& rules);
// Generic value (keys sorted), for snapshots and backups.
util::Json rule_to_value(const UserRule& rule);
util::Json rules_to_value(const std::vector<UserRule>& rules);

}  // namespace rule_store
}  // namespace zephlin
