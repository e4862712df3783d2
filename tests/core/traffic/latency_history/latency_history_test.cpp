// The exit-latency history: its file form, the day rows, the trims, the 24-hour figures and the
// sample's own offset deciding its day.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "core/traffic/latency_history/latency_history.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"

namespace zephlin::latency_history {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::system_clock;

// Local time is UTC for these tests, so day rows fall on known dates.
class LatencyHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Sat Dec 14 2024 12:00:00 UTC.
  const system_clock::time_point noon{std::chrono::seconds(1734177600)};
  std::optional<std::string> saved_;
  test::TempDir dir;
};

TEST_F(LatencyHistoryTest, FileFormRoundTripsAndRejectsWhatItMust) {
  LatencyHistory h;
  ASSERT_TRUE(record_minute(h, true, 80, "hk", 1, noon).ok());
  ASSERT_TRUE(record_minute(h, false, 0, "hk", 2, noon + minutes(1)).ok());
  const std::string text = serialize(h.data);
  EXPECT_EQ(text,
            R"({"samples":[{"t":"2024-12-14T12:00:00+00:00","ms":80,"exit":"hk"},{"t":"2024-12-14T12:01:00+00:00","ms":null,"exit":"hk"}],)"
            R"("exits":{"hk":{"latencies":[80,-1],"ups":2}},)"
            R"("days":[{"date":"Sat Dec 14 2024","avg":80,"p95":80,"min":80,"jitter":0,"lossPct":50,"switches":2}]})");
  auto back = parse(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, h.data);

  // Lenient: missing roots, unknown keys, a sample without "ms".
  auto lenient = parse(R"({"samples":[{"t":"x","exit":"a","extra":1}],"more":{}})");
  ASSERT_TRUE(lenient.ok()) << lenient.error();
  EXPECT_FALSE(lenient->samples[0].ms.has_value());
  EXPECT_TRUE(lenient->exits.empty());
  const std::vector<std::string> bad = {
      R"({"days":[{"date":"d","avg":1}]})",                 // a day without switches
      R"({"samples":[{"ms":1,"exit":"a"}]})",               // a sample without t
      R"({"samples":[{"t":"x","ms":1.5,"exit":"a"}]})",     // a stray float
      R"({"samples":[{"t":"x","ms":4294967296,"exit":"a"}]})",
      R"({"exits":{"a":{"latencies":[1]}}})",               // no ups
      R"({"samples":[],"samples":[]})",
      R"({} x)",
  };
  for (const auto& t : bad) EXPECT_FALSE(parse(t).ok()) << t;
}

TEST_F(LatencyHistoryTest, DayRowsFromTheDaysSamples) {
  LatencyHistory h;
  ASSERT_TRUE(record_minute(h, true, 10, "a", 0, noon).ok());
  ASSERT_TRUE(record_minute(h, true, 20, "a", 0, noon + minutes(1)).ok());
  ASSERT_TRUE(record_minute(h, true, 30, "a", 0, noon + minutes(2)).ok());
  ASSERT_TRUE(record_minute(h, true, 40, "a", 3, noon + minutes(3)).ok());
  ASSERT_EQ(h.data.days.size(), 1u);
  EXPECT_EQ(h.data.days[0], (LatencyDay{"Sat Dec 14 2024", 25, 40, 10, 11, 0, 3}));
  // A failure keeps the figures of the day's successes and raises the loss.
  ASSERT_TRUE(record_minute(h, false, 0, "a", 3, noon + minutes(4)).ok());
  EXPECT_EQ(h.data.days[0], (LatencyDay{"Sat Dec 14 2024", 25, 40, 10, 11, 20, 3}));
  // The next local day starts its own row; a day of failures only has no figures.
  ASSERT_TRUE(record_minute(h, false, 0, "a", 0, noon + hours(24)).ok());
  ASSERT_EQ(h.data.days.size(), 2u);
  EXPECT_EQ(h.data.days[1], (LatencyDay{"Sun Dec 15 2024", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 100, 0}));
}

TEST_F(LatencyHistoryTest, P95IndexAndSingleValues) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::uint32_t p95;
  };
  std::vector<std::uint32_t> twenty, hundred;
  for (std::uint32_t i = 1; i <= 20; ++i) twenty.push_back(i);
  for (std::uint32_t i = 0; i < 100; ++i) hundred.push_back(i);
  for (const auto& c : std::vector<Case>{{{7}, 7}, {{9, 3}, 9}, {twenty, 20}, {hundred, 95}})
    EXPECT_EQ(figures_of(c.values).p95, c.p95) << c.values.size();
  EXPECT_EQ(figures_of({7}).jitter, 0u);
  EXPECT_FALSE(figures_of({}).avg.has_value());
}

TEST_F(LatencyHistoryTest, TrimsKeepTheNewest) {
  LatencyHistory h;
  auto t = noon - hours(24 * 40);
  for (std::size_t i = 0; i < kMaxSamples + 1; ++i) h.data.samples.push_back({"x", 1, "a"});
  h.data.exits["a"].latencies.assign(kMaxExitLatencies, 5);
  h.data.exits["a"].ups = 9000;
  for (std::size_t d = 0; d < kMaxDays; ++d) h.data.days.push_back({"old " + std::to_string(d), {}, {}, {}, {}, {}, 0});
  ASSERT_TRUE(record_minute(h, true, 77, "a", 0, t).ok());
  EXPECT_EQ(h.data.samples.size(), kMaxSamples);
  EXPECT_EQ(h.data.samples.back().ms, 77u);
  EXPECT_EQ(h.data.exits["a"].latencies.size(), kMaxExitLatencies);
  EXPECT_EQ(h.data.exits["a"].latencies.back(), 77);
  EXPECT_EQ(h.data.exits["a"].ups, 9001u);  // never trimmed
  ASSERT_EQ(h.data.days.size(), kMaxDays);
  EXPECT_EQ(h.data.days.front().date, "old 1");
  EXPECT_EQ(h.data.days.back().date, time_util::display_date(t));
}

TEST_F(LatencyHistoryTest, ASamplesOwnOffsetDecidesItsDay) {
  LatencyHistory h;
  // 23:30 on Dec 13 in New York is 04:30 on Dec 14 in UTC: not today's (Dec 14) sample.
  h.data.samples.push_back({"2024-12-13T23:30:00-05:00", 500, "a"});
  // 01:00 on Dec 14 at +09:00 is Dec 13 in UTC, but its own day is the 14th.
  h.data.samples.push_back({"2024-12-14T01:00:00+09:00", 100, "a"});
  h.data.samples.push_back({"not a time", 900, "a"});  // ignored by every figure
  ASSERT_TRUE(record_minute(h, true, 300, "a", 0, noon).ok());
  ASSERT_EQ(h.data.days.size(), 1u);
  EXPECT_EQ(h.data.days[0].avg, 200u);
  EXPECT_EQ(h.data.days[0].lossPct, 0u);
}

TEST_F(LatencyHistoryTest, TwentyFourHourFigures) {
  PersistData d;
  EXPECT_EQ(summary_24h(d, noon), LatencySummary{});
  auto at = [&](system_clock::duration ago) { return time_util::to_rfc3339_local(noon - ago); };
  d.samples = {{at(minutes(30)), 10, "a"}, {at(minutes(40)), 20, "a"}, {at(hours(2) + minutes(30)), 30, "a"},
               {at(hours(23)), 40, "a"},   {at(hours(25)), 999, "a"}, {at(minutes(10)), std::nullopt, "a"}};
  auto s = summary_24h(d, noon);
  EXPECT_EQ(s, (LatencySummary{25, 40, 10, 11}));
  auto series = hourly_series(d, noon);
  EXPECT_EQ(series.avg[23], 15u);  // the last hour: 10 and 20
  EXPECT_EQ(series.jitter[23], 5u);
  EXPECT_EQ(series.avg[21], 30u);  // two to three hours back; a lone value has no jitter
  EXPECT_EQ(series.jitter[21], 0u);
  EXPECT_EQ(series.avg[1], 40u);
  EXPECT_EQ(series.avg[0], 0u);

  // One sample: no jitter in the summary; a future stamp counts there but in no window.
  PersistData one;
  one.samples = {{time_util::to_rfc3339_local(noon + minutes(5)), 80, "a"}};
  EXPECT_EQ(summary_24h(one, noon), (LatencySummary{80, 80, 80, std::nullopt}));
  auto none = hourly_series(one, noon);
  for (auto v : none.avg) EXPECT_EQ(v, 0u);
}

TEST_F(LatencyHistoryTest, LoadSaveAndClear) {
  test::RecordingLogger log;
  EXPECT_TRUE(load(dir.path(), log).data.samples.empty());
  {
    std::ofstream(dir / "latency-history.json") << R"({"days":[{"date":"d"}]})";  // rejected
  }
  auto h = load(dir.path(), log);
  EXPECT_TRUE(h.data.days.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "latency-history.json")) << "set aside, not overwritten";
  EXPECT_EQ(log.lines.size(), 1u);
  ASSERT_TRUE(record_minute(h, true, 42, "a", 0, noon).ok());
  auto again = load(dir.path(), log);
  EXPECT_EQ(again.data, h.data);
  clear(again);
  EXPECT_FALSE(std::filesystem::exists(dir / "latency-history.json"));
  EXPECT_TRUE(again.data.exits.empty());
  clear(again);  // nothing left to delete: still fine
}

TEST_F(LatencyHistoryTest, AFailedSaveIsGivenBackAndTheSampleKept) {
  test::RecordingLogger log;
  auto h = load(dir.path(), log);
  util::store_file::set_step_hook_for_testing(
      [](const std::filesystem::path&, util::store_file::Step s) { return s == util::store_file::Step::write ? ENOSPC : 0; });
  const auto saved = record_minute(h, true, 42, "a", 0, noon);
  util::store_file::set_step_hook_for_testing({});
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find(std::strerror(ENOSPC)), std::string::npos) << saved.error();
  EXPECT_EQ(h.data.samples.size(), 1u) << "the next record writes it again";
  EXPECT_FALSE(std::filesystem::exists(dir / "latency-history.json"));
}

}  // namespace
}  // namespace zephlin::latency_history
