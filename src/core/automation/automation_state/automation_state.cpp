#include "core/automation/automation_state/automation_state.hpp"

#include "util/store_file.hpp"

namespace zephlin::automation_state {

AutomationState load(const std::filesystem::path& data_dir, util::Logger& log) {
  AutomationState s;
  if (data_dir.empty()) return s;
  if (auto hits = util::store_file::load<rule_hits::RuleHitStats>(data_dir / "rule-hits.json",
                                                                  rule_hits::parse_rule_hit_file, log))
    s.rule_hits = std::move(*hits);
  if (auto daily = util::store_file::load<insights::DailyStatsFile>(data_dir / "daily-stats.json",
                                                                   insights::parse_daily_stats, log))
    s.daily = std::move(*daily);
  return s;
}

util::Status save_rule_hits(const AutomationState& state, const std::filesystem::path& data_dir) {
  return util::store_file::write(data_dir / "rule-hits.json", rule_hits::serialize_rule_hit_file(state.rule_hits));
}

util::Status save_daily_stats(const AutomationState& state, const std::filesystem::path& data_dir) {
  return util::store_file::write(data_dir / "daily-stats.json", insights::serialize_daily_stats(state.daily));
}

}  // namespace zephlin::automation_state
