/*
 * Reads and writes the rule-hit counters as JSON, with one field table for each struct.
 * RuleHitStats contains the other two records, so reading or writing it draws on their tables as
 * well. Parsing accepts two layouts, a plain map of counts and the full record, while serializing
 * writes the record form.
 */
#include "core/rules/rule_hits/rule_hit_stats.hpp"

#include <nlohmann/json.hpp>

#include "core/rules/rule_hits/rule_hit_stats_record.hpp"
#include "util/record_define.hpp"

namespace zephlin::rule_hits {
namespace rec = util::rec;

// A missing counter is no error here and leaves the member at its default of 0.
const rec::Table<ActionBucket>& record_table(const ActionBucket*) {
  using R = ActionBucket;
  static const rec::Table<R> t{
      "ActionBucket",
      {rec::defaulted("direct", &R::direct), rec::defaulted("block", &R::block), rec::defaulted("proxy", &R::proxy)}};
  return t;
}

const rec::Table<DailyRuleStats>& record_table(const DailyRuleStats*) {
  using R = DailyRuleStats;
  // The date is the one member a day entry cannot do without; the counters may be missing.
  static const rec::Table<R> t{"DailyRuleStats",
                               {rec::required("date", &R::date), rec::defaulted("totalHits", &R::totalHits),
                                rec::defaulted("totalBytes", &R::totalBytes), rec::defaulted("direct", &R::direct),
                                rec::defaulted("block", &R::block), rec::defaulted("proxy", &R::proxy),
                                rec::defaulted("blocked", &R::blocked)}};
  return t;
}

const rec::Table<RuleHitStats>& record_table(const RuleHitStats*) {
  using R = RuleHitStats;
  // The table's name differs from the struct's and is the one that appears in reader messages. No
  // member is required, so files that lack some of the counters still load.
  static const rec::Table<R> t{"RuleHitFile",
                               {rec::defaulted("by_rule", &R::by_rule), rec::defaulted("day_key", &R::day_key),
                                rec::defaulted("today_hits", &R::today_hits),
                                rec::defaulted("today_bytes", &R::today_bytes),
                                rec::defaulted("today_by_action", &R::today_by_action),
                                rec::defaulted("today_by_action_bytes", &R::today_by_action_bytes),
                                rec::defaulted("total_bytes", &R::total_bytes),
                                rec::defaulted("by_action_bytes", &R::by_action_bytes),
                                rec::defaulted("blocked_today", &R::blocked_today),
                                rec::defaulted("blocked_total", &R::blocked_total),
                                rec::defaulted("daily", &R::daily)}};
  return t;
}

util::Result<RuleHitStats> parse_rule_hit_file(std::string_view text) {
  // The older form: one object of rule texts and counts, nothing else.
  if (auto plain = rec::read_text<std::map<std::string, std::uint64_t>>(text); plain.ok()) {
    RuleHitStats s;
    s.by_rule = std::move(*plain);
    return s;
  }
  // If both attempts fail, the caller sees the error of this one; the first is dropped.
  return rec::read_text<RuleHitStats>(text);
}

std::string serialize_rule_hit_file(const RuleHitStats& stats) { return rec::write(stats).dump(); }

}  // namespace zephlin::rule_hits
