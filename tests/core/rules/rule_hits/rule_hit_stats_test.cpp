/*
 * Checks that rule hit statistics survive being read from text, written back and loaded from disk.
 * The parser takes either a flat object of counts per rule or a full object with named members,
 * and answers a wrong type with an error. The state loader reads the same format from a folder,
 * but turns a missing or rejected file into empty statistics.
 */
#include "core/rules/rule_hits/rule_hit_stats.hpp"

#include <gtest/gtest.h>

#include "core/automation/automation_state/automation_state.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::rule_hits {
namespace {

TEST(RuleHitStats, FileFormsAndFallbacks) {
  // The older form fills only the counts per rule.
  auto old = parse_rule_hit_file(R"({"geosite-cn": 12, "final": 3})");
  ASSERT_TRUE(old.ok()) << old.error();
  EXPECT_EQ(old->by_rule, (std::map<std::string, std::uint64_t>{{"final", 3}, {"geosite-cn", 12}}));
  EXPECT_TRUE(old->day_key.empty());

  auto full = parse_rule_hit_file(
      R"({"by_rule":{"final":5},"day_key":"2026-12-17","today_hits":5,"by_action_bytes":{"direct":7},
          "daily":[{"date":"2026-12-16","totalHits":2}],"unknown":1})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->today_hits, 5u);
  EXPECT_EQ(full->by_action_bytes, (ActionBucket{7, 0, 0}));
  ASSERT_EQ(full->daily.size(), 1u);
  EXPECT_EQ(full->daily[0].totalHits, 2u);
  // A member set above that the writer dropped or renamed would make this round trip unequal.
  auto again = parse_rule_hit_file(serialize_rule_hit_file(*full));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *full);

  for (const char* bad : {R"({"by_rule":{"a":1.5}})", R"({"today_hits":-1})", R"({"daily":[{"totalHits":1}]})",
                          R"({"day_key":3,"daily":[]})", "not json"})
    EXPECT_FALSE(parse_rule_hit_file(bad).ok()) << bad;

  // rule-hits.json as the program's state loads it: missing or rejected gives empty statistics.
  test::TempDir dir;
  test::RecordingLogger log;
  // Each call loads the folder afresh, so it sees whichever file was written last.
  const auto load = [&] { return automation_state::load(dir.path(), log).rule_hits; };
  EXPECT_EQ(load(), RuleHitStats{});
  test::write_file(dir / "rule-hits.json", R"({"by_rule":{"x":"y"}})");
  EXPECT_EQ(load(), RuleHitStats{});
  // The delimiter x is needed because the key ends in a parenthesis and a quote, which would close
  // a plain raw string early.
  test::write_file(dir / "rule-hits.json", R"x({"a => route(direct)":2})x");
  EXPECT_EQ(load().by_rule.at("a => route(direct)"), 2u);
}

}  // namespace
}  // namespace zephlin::rule_hits
