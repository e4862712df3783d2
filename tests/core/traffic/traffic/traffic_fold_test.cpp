// Folding the kernel's running totals into the chart record: the first reading, totals that go
// down, gaps between readings and the minutes they close.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/traffic/traffic/traffic_state.hpp"
#include "util/rec.hpp"

namespace zephlin::traffic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Clocks {
  std::chrono::steady_clock::time_point mono{};
  std::chrono::system_clock::time_point wall{milliseconds(1'700'000'000'000LL)};
  void advance(milliseconds d) {
    mono += d;
    wall += d;
  }
};

TEST(TrafficFold, FirstReadingOnlyNotesTheTotals) {
  TrafficState s;
  Clocks c;
  fold_sample(s, 1000, 5000, c.mono, c.wall);
  EXPECT_TRUE(s.last_sample_at.has_value());
  EXPECT_EQ(s.minute_start_ms, 0u);
  EXPECT_EQ(s.minute_up, 0u);
  EXPECT_EQ(s.up_speed, 0u);
  c.advance(seconds(1));
  fold_sample(s, 1100, 5400, c.mono, c.wall);
  EXPECT_EQ(s.minute_start_ms, 1'700'000'001'000ULL);  // the first minute starts with the second reading
  EXPECT_EQ(s.minute_up, 100u);
  EXPECT_EQ(s.minute_down, 400u);
  EXPECT_EQ(s.up_speed, 40u);  // four tenths of the new rate over a zero one
  EXPECT_EQ(s.down_speed, 160u);
  c.advance(milliseconds(20));  // hard on the last reading: counted as a tenth of a second
  fold_sample(s, 1110, 5400, c.mono, c.wall);
  EXPECT_EQ(s.up_speed, 64u);  // 0.6 * 40 + 0.4 * 10 / 0.1
  EXPECT_EQ(s.down_speed, 96u);
}

TEST(TrafficFold, ATotalThatWentDownAddsNothing) {
  TrafficState s;
  Clocks c;
  fold_sample(s, 1000, 1000, c.mono, c.wall);
  c.advance(seconds(1));
  fold_sample(s, 200, 1500, c.mono, c.wall);  // the kernel restarted its upload count
  EXPECT_EQ(s.minute_up, 0u);
  EXPECT_EQ(s.minute_down, 500u);
  c.advance(seconds(1));
  fold_sample(s, 260, 1500, c.mono, c.wall);
  EXPECT_EQ(s.minute_up, 60u);  // measured from the new, lower total
}

TEST(TrafficFold, GapsCloseEveryMinuteTheyCover) {
  TrafficState s;
  Clocks c;
  fold_sample(s, 0, 0, c.mono, c.wall);
  c.advance(seconds(1));
  fold_sample(s, 10, 20, c.mono, c.wall);
  const std::uint64_t start = s.minute_start_ms;
  c.advance(seconds(60));
  fold_sample(s, 30, 20, c.mono, c.wall);  // exactly one minute after the start: it closes
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].up, 10u);
  EXPECT_EQ(s.history[0].start_ms, start);
  EXPECT_EQ(s.minute_up, 20u);
  c.advance(seconds(150));  // no reading for two and a half minutes
  fold_sample(s, 40, 20, c.mono, c.wall);
  ASSERT_EQ(s.history.size(), 3u);
  EXPECT_EQ(s.history[1].up, 20u);
  EXPECT_EQ(s.history[2].up, 0u);  // a minute without readings is kept, empty
  EXPECT_EQ(s.history[2].start_ms, start + 120000);
  EXPECT_EQ(s.minute_up, 10u);
  EXPECT_EQ(s.minute_start_ms, start + 180000);

  c.advance(std::chrono::hours(5));  // longer than the chart shows
  fold_sample(s, 50, 20, c.mono, c.wall);
  ASSERT_EQ(s.history.size(), 60u);
  for (const auto& m : s.history) EXPECT_EQ(m.up, 0u);
  for (std::size_t i = 1; i < s.history.size(); ++i) EXPECT_EQ(s.history[i].start_ms, s.history[i - 1].start_ms + 60000);
  EXPECT_EQ(s.minute_start_ms, start + 18'180'000);  // still on the minute grid of the first start
  EXPECT_EQ(s.minute_up, 10u);
}

TEST(TrafficFold, TheChartShowsTheFoldedMinutes) {
  TrafficState s;
  Clocks c;
  fold_sample(s, 0, 0, c.mono, c.wall);
  for (int i = 1; i <= 61 * 60 + 1; ++i) {
    c.advance(seconds(1));
    fold_sample(s, std::uint64_t(i) * 2, std::uint64_t(i) * 3, c.mono, c.wall);
  }
  auto chart = util::to_sorted(util::rec::write(traffic_chart(s, c.wall)));
  ASSERT_EQ(chart["history"].size(), 60u);
  EXPECT_EQ(chart["history"][59], (util::Json{{"down", 180}, {"up", 120}}));
  EXPECT_EQ(chart["current"]["up"], 2);  // one second into the next minute
}

}  // namespace
}  // namespace zephlin::traffic
