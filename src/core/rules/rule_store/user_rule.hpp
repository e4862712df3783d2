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
  // The rule matches what its conditions do not (a template's NOT line).
  std::optional<bool> invert;
  bool operator==(const UserRule&) const = default;
};

}  // namespace zephlin
