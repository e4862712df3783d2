#include "core/automation/automation_state/automation_state.hpp"

#include "util/store_file.hpp"

namespace zephlin::automation_state {

AutomationState load(const std::filesystem::path& data_dir) {
  AutomationState s;
  if (data_dir.empty()) return s;
  s.rule_hits = rule_hits::load_rule_hit_file(data_dir);
  auto file = util::store_file::read(data_dir / "daily-stats.json");
  if (file.status == util::store_file::ReadStatus::ok)
    if (auto parsed = traffic::parse_daily_stats(file.text); parsed.ok()) s.daily = std::move(*parsed);
  return s;
}

util::Status save_rule_hits(const AutomationState& state, const std::filesystem::path& data_dir) {
  return util::store_file::write(data_dir / "rule-hits.json", rule_hits::serialize_rule_hit_file(state.rule_hits));
}

util::Status save_daily_stats(const AutomationState& state, const std::filesystem::path& data_dir) {
  return util::store_file::write(data_dir / "daily-stats.json", traffic::serialize_daily_stats(state.daily));
}

}  // namespace zephlin::automation_state
