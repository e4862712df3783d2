#include "core/traffic/traffic/traffic_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace zephlin::traffic {

void fold_sample(TrafficState& s, std::uint64_t up_total, std::uint64_t down_total,
                 std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall_now) {
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count();
  if (!s.last_sample_at) {
    s.last_up = up_total;
    s.last_down = down_total;
    s.last_sample_at = now;
    return;
  }
  const std::uint64_t d_up = up_total >= s.last_up ? up_total - s.last_up : 0;
  const std::uint64_t d_down = down_total >= s.last_down ? down_total - s.last_down : 0;
  // Six tenths of the old rate and four of the new one; a reading hard on the last one counts as a
  // tenth of a second.
  const double secs = std::max(0.1, std::chrono::duration<double>(now - *s.last_sample_at).count());
  const auto smooth = [secs](std::uint64_t rate, std::uint64_t d) {
    const double v = 0.6 * static_cast<double>(rate) + 0.4 * static_cast<double>(d) / secs;
    if (!(v > 0)) return std::uint64_t{0};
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
        s.minute_start_ms += (ended - kHistoryMinutes) * kMinuteMs;
        ended = kHistoryMinutes;
      }
      for (std::uint64_t i = 0; i < ended; ++i) {
        s.history.push_back(TrafficMinute{s.minute_up, s.minute_down, s.minute_start_ms});
        while (s.history.size() > kHistoryMinutes) s.history.pop_front();
        s.minute_up = s.minute_down = 0;
        s.minute_start_ms += kMinuteMs;
      }
    }
  }
  s.minute_up += d_up;
  s.minute_down += d_down;
}


util::Json traffic_chart(const traffic::TrafficState& state, std::chrono::system_clock::time_point now) {
  util::Json history = util::Json::array();
  for (const auto& m : state.history) history.push_back(util::Json{{"up", m.up}, {"down", m.down}});
  double progress = 0.0;
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (state.minute_start_ms != 0 && since_epoch >= 0) {
    auto now_ms = static_cast<std::uint64_t>(since_epoch);
    std::uint64_t elapsed = now_ms > state.minute_start_ms ? now_ms - state.minute_start_ms : 0;
    progress = std::min(1.0, static_cast<double>(elapsed) / 60000.0);
  }
  return util::Json{{"history", history},
                    {"current", util::Json{{"up", state.minute_up}, {"down", state.minute_down}, {"progress", progress}}}};
}

util::Json daily_series_point(const insights::DailyStatsRecord& r) {
  return util::Json{{"date", r.date},
                    {"totalBytes", r.upload_total + r.download_total},
                    {"traffic", util::Json{{"proxy", r.proxy}, {"direct", r.direct}, {"block", r.block}}},
                    {"blocked", r.blocked}};
}

util::Json daily_series_points(const std::vector<insights::DailyStatsRecord>& records) {
  util::Json out = util::Json::array();
  for (const auto& r : records) out.push_back(daily_series_point(r));
  return out;
}

}  // namespace zephlin::traffic
