// daily-stats.json in its older and current forms, and IpInfo.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/traffic/insights/statistics.hpp"

namespace zephlin::insights {
namespace {

using util::Json;

// Leaves out all counters but upload_total, so the parser has to fill in the rest. For i = 7 the
// text is {"date":"Day 7","upload_total":7}.
std::string record_text(int i) {
  return R"({"date":"Day )" + std::to_string(i) + R"(","upload_total":)" + std::to_string(i) + "}";
}

TEST(DailyStats, ReadsBothFormsAndKeepsTheLastThirty) {
  std::string legacy = "[";
  for (int i = 0; i < 40; ++i) legacy += (i ? "," : "") + record_text(i);
  legacy += "]";
  auto old_form = parse_daily_stats(legacy);
  ASSERT_TRUE(old_form.ok()) << old_form.error();
  // Forty records go in and the cut is made at the front: Day 0 to Day 9 are dropped, Day 10
  // becomes the first and 39 stays the last.
  ASSERT_EQ(old_form->records.size(), 30u);
  EXPECT_EQ(old_form->records.front().date, "Day 10");
  EXPECT_EQ(old_form->records.back().upload_total, 39u);
  EXPECT_EQ(old_form->day_key, "");

  // The seven counters all differ, so two fields swapped in writing would show in the text below.
  DailyStatsFile file{"2024-12-14", {{"Sat Dec 14 2024", 1, 2, 3, 4, 5, 6, 7}}};
  const std::string text = serialize_daily_stats(file);
  EXPECT_EQ(text,
            R"({"day_key":"2024-12-14","records":[{"date":"Sat Dec 14 2024","upload_total":1,"download_total":2,)"
            R"("connections_total":3,"proxy":4,"direct":5,"block":6,"blocked":7}]})");
  auto again = parse_daily_stats(text);
  ASSERT_TRUE(again.ok());
  // Compares the whole struct, so day_key has to survive the round trip as well as the records.
  EXPECT_EQ(*again, file);
}

TEST(DailyStats, RejectedTexts) {
  const std::vector<std::string> bad = {
      R"([{"upload_total":1}])",                          // no date
      R"([{"date":"d","upload_total":1.5}])",             // a stray float
      R"([{"date":"d","blocked":-1}])",                   // negative
      R"([{"date":"d","date":"e"}])",                     // repeated key
      R"([{"date":5}])",                                  // date not a text
      R"({"day_key":"x"})",                               // object form without records
      "[",
  };
  // The text itself is the failure message, as the table has no case names.
  for (const auto& t : bad) EXPECT_FALSE(parse_daily_stats(t).ok()) << t;
  // Unknown keys and missing counters are fine.
  auto ok = parse_daily_stats(R"([{"date":"d","extra":true}])");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->records[0], (DailyStatsRecord{"d", 0, 0, 0, 0, 0, 0, 0}));
}

TEST(IpInfoRecord, WritesInOrder) {
  // Comparing the dumped text makes key order part of the check; empty fields are written as ""
  // and not left out.
  EXPECT_EQ(util::dump_compact(serialize_ip_info(IpInfo{"1.2.3.4", "Japan", "", "", ""})),
            R"({"ip":"1.2.3.4","country":"Japan","countryCode":"","isp":"","org":""})");
}

}  // namespace
}  // namespace zephlin::insights
