// The automation state's two files: loaded in their older and current forms, written whole through
// a temporary file with their day keys.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/automation_state/automation_state.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::automation_state {
namespace {

TEST(AutomationStateFiles, LoadsOldFormsAndSavesWithDayKeys) {
  test::TempDir dir;
  test::RecordingLogger log;
  EXPECT_TRUE(load(dir.path(), log).daily.records.empty());
  test::write_file(dir / "rule-hits.json", R"({"final":5})");
  test::write_file(dir / "daily-stats.json", R"([{"date":"Sat Dec 14 2024","proxy":3}])");
  AutomationState s = load(dir.path(), log);
  EXPECT_EQ(s.rule_hits.by_rule.at("final"), 5u);
  ASSERT_EQ(s.daily.records.size(), 1u);
  EXPECT_EQ(s.daily.records[0].proxy, 3u);

  s.rule_hits.day_key = "2024-12-15";
  s.daily.day_key = "2024-12-15";
  ASSERT_TRUE(save_rule_hits(s, dir.path()).ok());
  ASSERT_TRUE(save_daily_stats(s, dir.path()).ok());
  AutomationState again = load(dir.path(), log);
  EXPECT_EQ(again.rule_hits, s.rule_hits);
  EXPECT_EQ(again.daily, s.daily);
  EXPECT_NE(test::read_file(dir / "daily-stats.json").find(R"("day_key":"2024-12-15")"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "no temporary left behind";
  EXPECT_TRUE(log.lines.empty());

  // A rejected file starts that part empty, is kept aside rather than overwritten later, and leaves
  // the other part as it is.
  test::write_file(dir / "daily-stats.json", R"([{"upload_total":1}])");
  AutomationState partly = load(dir.path(), log);
  EXPECT_TRUE(partly.daily.records.empty());
  EXPECT_EQ(partly.rule_hits.day_key, "2024-12-15");
  EXPECT_FALSE(std::filesystem::exists(dir / "daily-stats.json"));
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    aside |= e.path().filename().string().starts_with("daily-stats.json.corrupt-");
  EXPECT_TRUE(aside);
  EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
}  // namespace zephlin::automation_state
