#pragma once
// The traffic chart's record: finished minutes of the last hour plus the minute in progress, fed once
// a second by the traffic sampler and reset by connect.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/traffic/insights/statistics.hpp"
#include "util/json.hpp"

namespace zephlin::traffic {

struct TrafficMinute {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t start_ms = 0;
};

struct TrafficState {
  std::deque<TrafficMinute> history;  // oldest first, at most 60
  std::optional<std::chrono::steady_clock::time_point> last_sample_at;
  std::uint64_t last_up = 0;
  std::uint64_t last_down = 0;
  std::uint64_t up_speed = 0;
  std::uint64_t down_speed = 0;
  std::uint64_t minute_up = 0;
  std::uint64_t minute_down = 0;
  std::uint64_t minute_start_ms = 0;  // wall clock; 0 while no minute has started

  // What connect does before it reports connected.
  void reset() { *this = TrafficState{}; }
};

inline constexpr std::size_t kHistoryMinutes = 60;
inline constexpr std::size_t kMaxDnsLog = 500;

// One domain seen in the kernel's connections, newest first in the log, in memory only.
struct DnsLogEntry {
  std::string at;  // local RFC 3339
  std::string type = "query";
  std::string domain;
  std::string action;  // the connection's rule, "route" without one
  bool operator==(const DnsLogEntry&) const = default;
};
inline constexpr std::uint64_t kMinuteMs = 60000;

// Folds one reading of the kernel's running byte totals (the "uploadTotal" and "downloadTotal" of
// its connection list: "/traffic" reports only the bytes of the last second, which a sampler that
// misses a tick would lose). The first reading after a reset only notes the totals; the next starts
// the first minute. A total that went down (a restarted kernel) adds nothing. Minutes that ended
// since the last reading are appended, empty ones included, the oldest dropped beyond 60. The speeds
// are 0.6 of the old ones plus 0.4 of the growth per second.
void fold_sample(TrafficState& state, std::uint64_t up_total, std::uint64_t down_total,
                 std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall_now);

}  // namespace zephlin::traffic

namespace zephlin::traffic {
// The chart's records; members in key order, as the answers always had them.
struct ChartMinute {
  std::uint64_t down = 0;
  std::uint64_t up = 0;
};
struct ChartCurrent {
  std::uint64_t down = 0;
  double progress = 0;  // of the minute in progress, 0 to 1
  std::uint64_t up = 0;
  // Not written: the chart of no kernel (never measured) writes its progress as the whole number 0.
  bool measured = false;
};
struct TrafficChart {
  ChartCurrent current;
  std::vector<ChartMinute> history;
};
// now is the wall clock.
TrafficChart traffic_chart(const traffic::TrafficState& state, std::chrono::system_clock::time_point now);
}  // namespace zephlin::traffic

namespace zephlin::traffic {
struct SeriesTraffic {
  std::uint64_t block = 0;
  std::uint64_t direct = 0;
  std::uint64_t proxy = 0;
};
struct DailyPoint {
  std::uint64_t blocked = 0;
  std::string date;
  std::uint64_t totalBytes = 0;
  SeriesTraffic traffic;
};
// One point per record, in order.
std::vector<DailyPoint> daily_series_points(const std::vector<insights::DailyStatsRecord>& records);
DailyPoint daily_series_point(const insights::DailyStatsRecord& record);
}  // namespace zephlin::traffic
