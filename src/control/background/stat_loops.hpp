#pragma once
// The loops that count while connected: the traffic sampler (rates, minute windows, insights, DNS
// log), the rule-hit accounting and the daily roll-up. Each keeps its own marks between passes;
// the worker set calls pass() at its period and tests call it directly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "util/failure_note.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::background {

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

class TrafficSampler {
 public:
  // mono: the monotonic clock the rates are measured on; the steady clock when empty.
  explicit TrafficSampler(AppState& state, MonotonicNow mono = {});
  void pass();

 private:
  AppState& st_;
  MonotonicNow mono_;
  // Connection ids of the previous answer, so each new one adds one to the day's connection count.
  std::set<std::string> ids_;
  std::optional<std::int64_t> last_save_mark_;
  util::FailureNote save_failed_;
};

class RuleHitCounter {
 public:
  explicit RuleHitCounter(AppState& state) : st_(state) {}
  void pass();

 private:
  AppState& st_;
  std::uint64_t pass_count_ = 0;
  std::set<std::string> counted_ids_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> byte_marks_;
  util::FailureNote save_failed_;
};

class DailyRollup {
 public:
  explicit DailyRollup(AppState& state) : st_(state) {}
  void pass();

 private:
  AppState& st_;
  // The local "%Y-%m-%d" of the previous pass (orders as the dates do) and that pass's instant.
  std::optional<std::string> last_key_;
  std::chrono::system_clock::time_point last_seen_{};
  util::FailureNote save_failed_;
};

}  // namespace zephlin::background
