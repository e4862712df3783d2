/*
 * Turns the kernel's running byte totals into the traffic chart and daily records into series
 * points, and describes both for JSON. fold_sample takes the growth since the last totals, smooths
 * it into speeds and files it under a wall-clock minute; traffic_chart then copies that state
 * without changing it. TrafficState holds no lock of its own, so callers must keep the two from
 * overlapping. The record tables at the end fix the key names and their order.
 */
#include "core/traffic/traffic/traffic_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include "util/record_define.hpp"

namespace zephlin::traffic {

void fold_sample(TrafficState& s, std::uint64_t up_total, std::uint64_t down_total,
                 std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall_now) {
  // The steady clock measures the gap for the speeds, so a changed wall clock cannot distort them;
  // the wall clock only places the minutes.
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count();
  if (!s.last_sample_at) {
    s.last_up = up_total;
    s.last_down = down_total;
    s.last_sample_at = now;
    return;
  }
  // The totals are unsigned: after a restart, 100 less 5000 would wrap to a huge growth instead of
  // counting as none.
  const std::uint64_t d_up = up_total >= s.last_up ? up_total - s.last_up : 0;
  const std::uint64_t d_down = down_total >= s.last_down ? down_total - s.last_down : 0;
  // Six tenths of the old rate and four of the new one; a reading hard on the last one counts as a
  // tenth of a second.
  const double secs = std::max(0.1, std::chrono::duration<double>(now - *s.last_sample_at).count());
  const auto smooth = [secs](std::uint64_t rate, std::uint64_t d) {
    // An old rate of 1000 and 500 bytes in one second give 600 + 200 = 800; without growth the
    // rate loses four tenths a reading.
    const double v = 0.6 * static_cast<double>(rate) + 0.4 * static_cast<double>(d) / secs;
    if (!(v > 0)) return std::uint64_t{0};
    // As a double this bound is 2^64, and converting that or more to 64 bits is undefined, hence
    // the cap.
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
  };
  s.up_speed = smooth(s.up_speed, d_up);
  s.down_speed = smooth(s.down_speed, d_down);
  s.last_up = up_total;
  s.last_down = down_total;
  s.last_sample_at = now;
  if (wall_ms > 0) {
    const auto ms = static_cast<std::uint64_t>(wall_ms);
    if (s.minute_start_ms == 0) s.minute_start_ms = ms;
    if (ms >= s.minute_start_ms + kMinuteMs) {
      std::uint64_t ended = (ms - s.minute_start_ms) / kMinuteMs;
      // A gap longer than the chart: only its last hour can show.
      if (ended > kHistoryMinutes) {
        s.history.clear();
        s.minute_up = s.minute_down = 0;
        // With 75 minutes ended, the start moves on by 15 and the loop below adds 60 empty ones,
        // which brings the start into the current minute.
        s.minute_start_ms += (ended - kHistoryMinutes) * kMinuteMs;
        ended = kHistoryMinutes;
      }
      for (std::uint64_t i = 0; i < ended; ++i) {
        s.history.push_back(TrafficMinute{s.minute_up, s.minute_down, s.minute_start_ms});
        while (s.history.size() > kHistoryMinutes) s.history.pop_front();
        // Only the first minute closed here can hold bytes; the rest of a gap goes in as zeros.
        s.minute_up = s.minute_down = 0;
        s.minute_start_ms += kMinuteMs;
      }
    }
  }
  // Added after the turnover, so growth that spans a boundary counts whole in the minute of this
  // reading.
  s.minute_up += d_up;
  s.minute_down += d_down;
}


TrafficChart traffic_chart(const traffic::TrafficState& state, std::chrono::system_clock::time_point now) {
  TrafficChart out;
  for (const auto& m : state.history) out.history.push_back({m.down, m.up});
  double progress = 0.0;
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (state.minute_start_ms != 0 && since_epoch >= 0) {
    auto now_ms = static_cast<std::uint64_t>(since_epoch);
    std::uint64_t elapsed = now_ms > state.minute_start_ms ? now_ms - state.minute_start_ms : 0;
    // 45,000 ms give 0.75. The cap matters when a reading is late and the old minute is still
    // open.
    progress = std::min(1.0, static_cast<double>(elapsed) / 60000.0);
  }
  out.current = ChartCurrent{state.minute_down, progress, state.minute_up, true};
  return out;
}

DailyPoint daily_series_point(const insights::DailyStatsRecord& r) {
  return DailyPoint{r.blocked, r.date, r.upload_total + r.download_total, SeriesTraffic{r.block, r.direct, r.proxy}};
}

std::vector<DailyPoint> daily_series_points(const std::vector<insights::DailyStatsRecord>& records) {
  std::vector<DailyPoint> out;
  for (const auto& r : records) out.push_back(daily_series_point(r));
  return out;
}

namespace rec = util::rec;
// The pointer only selects the overload and is not read. The static table is built on the first
// call and shared by later ones.
const rec::Table<ChartMinute>& record_table(const ChartMinute*) {
  using R = ChartMinute;
  static const rec::Table<R> t{"ChartMinute", {rec::required("down", &R::down), rec::required("up", &R::up)}};
  return t;
}
const rec::Table<ChartCurrent>& record_table(const ChartCurrent*) {
  using R = ChartCurrent;
  static const rec::Table<R> t = [] {
    rec::Field<R> progress = rec::required("progress", &R::progress);
    progress.write = [](const R& r, util::OJson& o, std::string_view k) {
      o[std::string(k)] = r.measured ? util::OJson(r.progress) : util::OJson(0);
    };
    // Emptied because write was replaced: a text writer made for the plain double would not know
    // the rule about measured.
    progress.write_text = {};
    return rec::Table<R>{"ChartCurrent", {rec::required("down", &R::down), std::move(progress), rec::required("up", &R::up)}};
  }();
  return t;
}
const rec::Table<TrafficChart>& record_table(const TrafficChart*) {
  using R = TrafficChart;
  static const rec::Table<R> t{"TrafficChart", {rec::required("current", &R::current), rec::required("history", &R::history)}};
  return t;
}
const rec::Table<SeriesTraffic>& record_table(const SeriesTraffic*) {
  using R = SeriesTraffic;
  static const rec::Table<R> t{"SeriesTraffic", {rec::required("block", &R::block), rec::required("direct", &R::direct),
                                                 rec::required("proxy", &R::proxy)}};
  return t;
}
const rec::Table<DailyPoint>& record_table(const DailyPoint*) {
  using R = DailyPoint;
  static const rec::Table<R> t{"DailyPoint", {rec::required("blocked", &R::blocked), rec::required("date", &R::date),
                                              rec::required("totalBytes", &R::totalBytes),
                                              rec::required("traffic", &R::traffic)}};
  return t;
}

}  // namespace zephlin::traffic

ZEPHLIN_RECORD(zephlin::traffic::TrafficChart);
ZEPHLIN_RECORD(zephlin::traffic::DailyPoint);
