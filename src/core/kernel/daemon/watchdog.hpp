#pragma once
// Keeps the wanted kernel of the daemon running: restarts it with a back-off, replaces one whose API
// stopped answering, reports "failed" after eight attempts in a row and keeps trying at the longest
// back-off while the kernel is still wanted.
#include <chrono>
#include <cstdint>
#include <optional>

namespace zephlin::daemon {

class DaemonState;

class Watchdog {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kTick{2};
  static constexpr std::uint32_t kMaxRestarts = 8;

  // The first attempt may come at once (at `host`'s clock now).
  explicit Watchdog(DaemonState& host);
  // One tick, without its wait; the thread sleeps kTick before each.
  void pass();
  [[noreturn]] void run();

 private:
  void attempt(Clock::time_point now);

  DaemonState& host_;
  std::uint32_t restarts_ = 0;
  std::optional<Clock::time_point> last_restart_;
  std::optional<Clock::time_point> running_since_;
  std::uint32_t api_failures_ = 0;
  std::chrono::seconds backoff_{2};
  Clock::time_point next_restart_;
};

// The watchdog thread's body: ticks for the life of the process.
[[noreturn]] void kernel_watchdog(DaemonState& host);

}  // namespace zephlin::daemon
