#include "control/background/watchdog.hpp"
#include "control/connection_control/connection_control.hpp"

#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/state/services/app_handle.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "util/record_define.hpp"
#include "util/sleeper.hpp"

namespace zephlin::background {
namespace {

// "zephlin://connection" when the watchdog finds the kernel back or gone.
struct ConnectionChange {
  bool connected = false;
  std::string reason;
};

const util::rec::Table<ConnectionChange>& record_table(const ConnectionChange*) {
  using R = ConnectionChange;
  static const util::rec::Table<R> t{
      "ConnectionChange", {util::rec::required("connected", &R::connected), util::rec::required("reason", &R::reason)}};
  return t;
}

void announce(AppHandle* app, bool connected, const char* reason) {
  if (!app) return;
  app->emit("zephlin://connection", util::rec::write(ConnectionChange{connected, reason}));
}

}  // namespace

void KernelWatchdog::pass() {
  const ConnectionState s = st_.connection_state();
  if (s == ConnectionState::disconnected || s == ConnectionState::failed) {
    if (!st_.kernel->reconcile_daemon_kernel()) return;
    st_.set_connection_state(ConnectionState::connected);
    st_.set_last_error(std::nullopt);
    st_.kernel->push_log("warn", "检测到守护进程中的内核仍在运行，已恢复连接状态");
    announce(app_, true, "kernel-readopt");
    return;
  }
  if (s != ConnectionState::connected || !st_.kernel->kernel_exited()) {
    held_said_ = false;
    return;
  }
  if (held_said_) return;
  sleeper_.sleep(kWatchdogRecheck);
  if (st_.connection_state() != ConnectionState::connected) return;
  if (!st_.kernel->kernel_exited()) return;
  if (st_.kernel->own_hold()) return hold_after_exit();
  heal();
}

void KernelWatchdog::hold_after_exit() {
  std::lock_guard<std::mutex> g(st_.connection->lock);
  if (st_.connection_state() != ConnectionState::connected) return;
  // Putting the system back would send the programs by the plain interface: under TUN nothing
  // leaves outside the tunnel until the user disconnects.
  st_.strategy_engine->stop();
  st_.set_last_error(std::string("sing-box 进程意外退出"));
  st_.kernel->push_log("error", "sing-box 进程意外退出；TUN 流量保持阻断，不会直连，断开连接后恢复普通网络");
  st_.record_self_heal("kernel-exit", "watchdog", 0);
  held_said_ = true;
}

void KernelWatchdog::heal() {
  {
    // A disconnect that started meanwhile does its own restoring; the connection lock keeps the two
    // apart.
    std::lock_guard<std::mutex> g(st_.connection->lock);
    if (st_.connection_state() != ConnectionState::connected) return;
    st_.strategy_engine->stop();
    st_.set_connection_state(ConnectionState::disconnected);
    st_.set_last_error(std::string("sing-box 进程意外退出"));
    st_.kernel->push_log("error", "sing-box 进程意外退出，已自动恢复系统代理");
    // Both put back only what the program changed, and do nothing when it changed nothing.
    connection_control::put_back_system(st_, connection_control::dns_service_setting(st_));
  }
  st_.record_self_heal("kernel-exit", "watchdog", 0);
  announce(app_, false, "kernel-exit");
}

void strategy_engine_pass(AppState& state) {
  if (state.connection_state() != ConnectionState::connected) return;
  state.strategy_engine->pass();
}

}  // namespace zephlin::background
