// The traffic chart: finished minutes oldest first, and the progress of the minute in progress.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/traffic/traffic/traffic_state.hpp"
#include "util/rec.hpp"

namespace zephlin::traffic {
namespace {

using util::Json;
using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(TrafficChart, ProgressOfTheMinuteInProgress) {
  const std::uint64_t start = 1'700'000'000'000ULL;
  struct Case {
    std::uint64_t minute_start;
    long long now_ms;
    double progress;
  };
  // Progress is the time since the start over 60000 ms: 30000 gives 0.5, and 90000 would give 1.5
  // but is held at 1.0. In the last case now is 1000 ms before the start, where an unsigned
  // difference would wrap to a huge value instead of giving 0.
  const std::vector<Case> cases = {
      {0, 1'700'000'030'000LL, 0.0},           // no minute started yet
      {start, 1'700'000'030'000LL, 0.5},       // half a minute in
      {start, 1'700'000'090'000LL, 1.0},       // never beyond a whole minute
      {start, 1'699'999'999'000LL, 0.0},       // a clock behind the start
  };
  for (const auto& c : cases) {
    TrafficState s;
    s.minute_start_ms = c.minute_start;
    Json chart = util::to_sorted(util::rec::write(traffic::traffic_chart(s, system_clock::time_point(milliseconds(c.now_ms)))));
    EXPECT_DOUBLE_EQ(chart["current"]["progress"].get<double>(), c.progress) << c.now_ms;
  }
}

TEST(TrafficChart, HistoryWithoutStartTimesAndAResetRecord) {
  TrafficState s;
  // Minute i carries i up and 2 * i down, so the last one must read 59 and 118 and a reversed
  // order would show. The start times are stored but must not reach the chart.
  for (int i = 0; i < 60; ++i) s.history.push_back({std::uint64_t(i), std::uint64_t(2 * i), std::uint64_t(i) * 60000});
  s.minute_up = 5;
  s.minute_down = 6;
  Json chart = util::to_sorted(util::rec::write(traffic::traffic_chart(s, system_clock::now())));
  ASSERT_EQ(chart["history"].size(), 60u);
  EXPECT_EQ(chart["history"][0], (Json{{"down", 0}, {"up", 0}}));
  EXPECT_EQ(chart["history"][59], (Json{{"down", 118}, {"up", 59}}));
  EXPECT_EQ(chart["current"]["up"], 5);
  // Set by hand, since nothing here folds a reading. Reset has to clear it, so that the next
  // reading counts as a first one again.
  s.last_sample_at = std::chrono::steady_clock::now();
  s.reset();
  EXPECT_EQ(util::to_sorted(util::rec::write(traffic::traffic_chart(s, system_clock::now()))),
            (Json{{"current", {{"down", 0}, {"progress", 0.0}, {"up", 0}}}, {"history", Json::array()}}));
  EXPECT_FALSE(s.last_sample_at.has_value());
}

}  // namespace
}  // namespace zephlin::traffic
