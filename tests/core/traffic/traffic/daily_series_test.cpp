// The points of the daily series, one per stored day.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/traffic/traffic/traffic_state.hpp"
#include "util/rec.hpp"

namespace zephlin::traffic {
namespace {

using util::Json;

TEST(DailyStats, SeriesPointsSumTheTotalsAndLeaveOutConnections) {
  // The first day gives 100 + 50 = 150 total bytes; its 9 connections must not appear in the
  // point.
  Json points = util::to_sorted(util::rec::write(daily_series_points({{"Sat Dec 14 2024", 100, 50, 9, 1, 2, 3, 4}, {"Sun Dec 15 2024", 10, 5, 0, 0, 0, 0, 0}})));
  ASSERT_EQ(points.size(), 2u);
  // An exact comparison, so a key added to the point fails here too. Proxy, direct and block sit
  // under "traffic", while blocked stays beside it.
  EXPECT_EQ(points[0], (Json{{"blocked", 4},
                             {"date", "Sat Dec 14 2024"},
                             {"totalBytes", 150},
                             {"traffic", {{"block", 3}, {"direct", 2}, {"proxy", 1}}}}));
  EXPECT_EQ(points[1]["totalBytes"], 15);
}

}  // namespace
}  // namespace zephlin::traffic
