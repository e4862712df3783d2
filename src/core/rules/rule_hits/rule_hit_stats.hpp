#pragma once
// The rule-hit statistics: connections counted per kernel rule text, with the day and total
// counters, as kept in memory behind the "automation_state" lock and in rule-hits.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zephlin::rule_hits {

struct ActionBucket {
  std::uint64_t direct = 0;
  std::uint64_t block = 0;
  std::uint64_t proxy = 0;
  bool operator==(const ActionBucket&) const = default;
};

struct DailyRuleStats {
  std::string date;
  std::uint64_t totalHits = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t direct = 0;
  std::uint64_t block = 0;
  std::uint64_t proxy = 0;
  std::uint64_t blocked = 0;
  bool operator==(const DailyRuleStats&) const = default;
};

// The document of rule-hits.json: "by_rule" first, then the statistics at the same level.
struct RuleHitStats {
  std::map<std::string, std::uint64_t> by_rule;
  std::string day_key;
  std::uint64_t today_hits = 0;
  std::uint64_t today_bytes = 0;
  ActionBucket today_by_action;
  ActionBucket today_by_action_bytes;
  std::uint64_t total_bytes = 0;
  ActionBucket by_action_bytes;
  std::uint64_t blocked_today = 0;
  std::uint64_t blocked_total = 0;
  std::vector<DailyRuleStats> daily;
  bool operator==(const RuleHitStats&) const = default;
};

util::Result<RuleHitStats> parse_rule_hit_file(std::string_view text);
std::string serialize_rule_hit_file(const RuleHitStats& stats);

}  // namespace zephlin::rule_hits
