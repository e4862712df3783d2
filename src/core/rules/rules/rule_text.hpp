#pragma once
// Reading the kernel's rule texts: matcher and action, action classes, route targets and the hit key
// that joins the kernel's counters to the route rules the program generated. Pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace zephlin::rules {

enum class RuleAction : std::uint8_t { direct, block, reject, proxy, dns_or_other, sniff, none };

const char* rule_action_label(RuleAction a);

// (sorted set of condition atoms, action text); compared byte for byte.
struct RuleHitKey {
  std::set<std::string> atoms;
  std::string action;
  bool operator==(const RuleHitKey&) const = default;
  auto operator<=>(const RuleHitKey&) const = default;
};
using HitTable = std::map<RuleHitKey, std::uint64_t>;

struct SplitRule {
  std::string matcher;
  std::optional<std::string> action;
};

SplitRule split_rule_text(std::string_view text);
RuleAction classify_rule_action(std::string_view text);
std::optional<std::string> route_target(std::string_view text);
// The matcher broken at "||" and "&&", trimmed, without empty pieces or repeats.
std::set<std::string> matcher_atoms(std::string_view matcher);
HitTable aggregate_rule_hits(const std::map<std::string, std::uint64_t>& by_rule_text);
std::string route_action_text(const util::Json& route_rule);
RuleHitKey route_rule_hit_key(const util::Json& route_rule, std::set<std::string> condition_set);
std::string format_bytes(std::uint64_t bytes);

}  // namespace zephlin::rules
