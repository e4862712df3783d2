#pragma once
// The traffic chart's record: finished minutes of the last hour plus the minute in progress, fed once
// a second by the traffic sampler and reset by connect.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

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

}  // namespace zephlin::traffic

namespace zephlin::traffic {
// {"current": {"down", "progress", "up"}, "history": [{"down", "up"}, ...]}; now is the wall clock.
util::Json traffic_chart(const traffic::TrafficState& state, std::chrono::system_clock::time_point now);
}  // namespace zephlin::traffic
