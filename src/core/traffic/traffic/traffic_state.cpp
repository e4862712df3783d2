#include "core/traffic/traffic/traffic_state.hpp"

#include <algorithm>

namespace zephlin::traffic {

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

}  // namespace zephlin::traffic
