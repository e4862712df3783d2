#pragma once
// What the background jobs count and keep: the rule-hit statistics and the list of finished days,
// held behind the "automation_state" lock and stored as rule-hits.json and daily-stats.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "core/automation/automation_records/automation_records.hpp"
#include "core/rules/rule_hits/rule_hit_stats.hpp"
#include "core/traffic/insights/statistics.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Logger;
}

namespace zephlin::automation_state {

struct AutomationState {
  // The user's records, in memory only.
  std::vector<automation::Profile> profiles;
  std::vector<automation::Job> jobs;
  std::vector<automation::AlertRule> alert_rules;
  std::vector<automation::AlertChannel> alert_channels;
  // What network sensing reports; nothing fills them yet.
  automation::NetSense current_net;
  std::vector<automation::NetSwitch> net_history;
  std::optional<automation::ProfileMatch> matched;
  std::optional<std::string> active_profile_id;
  std::uint64_t today_auto_actions = 0;
  rule_hits::RuleHitStats rule_hits;
  // Finished days, oldest first, at most 30, with the day the running counters belong to.
  insights::DailyStatsFile daily;
  // The day's bytes and new connections as the traffic sampler counts them, closed into each day's
  // record by the daily roll-up; in memory only.
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t connections_total = 0;
  // Refreshes and jobs under way ("sub:<id>", "ruleset:<id>", "job:<id>"), so none runs twice at once.
  std::set<std::string> running;
};

// Both files of the data folder; each one missing, unreadable or rejected starts empty (a file that is
// there but cannot be taken is set aside first, with a warning).
AutomationState load(const std::filesystem::path& data_dir, util::Logger& log);
// Compact, through a temporary file each.
util::Status save_rule_hits(const AutomationState& state, const std::filesystem::path& data_dir);
util::Status save_daily_stats(const AutomationState& state, const std::filesystem::path& data_dir);

}  // namespace zephlin::automation_state
