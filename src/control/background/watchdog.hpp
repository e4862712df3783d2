#pragma once
// The kernel watchdog: heals the program after its kernel died while connected (system proxy and
// DNS put back as they were found, the state disconnected, a self-heal record and the event), and
// takes a kernel still running under the daemon back while disconnected. Also the strategy-engine
// driver, one engine pass while connected.
#include <chrono>

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin
namespace zephlin::util {
class Sleeper;
}

namespace zephlin::background {

inline constexpr std::chrono::milliseconds kWatchdogRecheck{800};

class KernelWatchdog {
 public:
  // app: where the connection event goes; null where nobody listens.
  KernelWatchdog(AppState& state, AppHandle* app, util::Sleeper& sleeper) : st_(state), app_(app), sleeper_(sleeper) {}
  void pass();

 private:
  void heal();
  // A TUN kernel of the program's own died behind its hold: the connection stays, held, until a
  // disconnect. Said once per death.
  void hold_after_exit();
  bool held_said_ = false;
  AppState& st_;
  AppHandle* app_;
  util::Sleeper& sleeper_;
};

void strategy_engine_pass(AppState& state);

}  // namespace zephlin::background
