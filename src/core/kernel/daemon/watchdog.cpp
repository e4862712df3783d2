/*
 * Supervises the wanted kernel from one endless loop that sleeps and then makes a single pass.
 * Each pass asks in turn whether a kernel is wanted, whether it runs and whether its API answers,
 * and stops at the first answer that settles the matter. A hung kernel is only stopped during its
 * pass; a later pass finds it gone and starts it again through attempt().
 */
#include "core/kernel/daemon/watchdog.hpp"

#include <algorithm>

#include "core/kernel/daemon/daemon_state.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/os_calls.hpp"
#include "util/sleeper.hpp"
#include "util/time_util.hpp"

namespace zephlin::daemon {
namespace {
constexpr std::chrono::seconds kResetAfter{45};
constexpr std::chrono::seconds kGrace{10};
constexpr std::chrono::seconds kMaxBackoff{60};
constexpr std::uint32_t kHungProbes = 3;
}  // namespace

Watchdog::Watchdog(DaemonState& host) : host_(host), next_restart_(host.services().clock->now()) {}

void Watchdog::run() {
  for (;;) {
    host_.services().sleeper->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kTick));
    pass();
  }
}

void kernel_watchdog(DaemonState& host) { Watchdog(host).run(); }

void Watchdog::pass() {
  const auto& dir = host_.data_dir();
  if (!kernel_manager::kernel_desired_exists(dir)) {
    // A disconnect removes the wish first; one that could not reach this daemon still ends here.
    host_.stop_if_undesired();
    restarts_ = 0;
    running_since_.reset();
    api_failures_ = 0;
    backoff_ = std::chrono::seconds(2);
    return;
  }
  const auto now = host_.services().clock->now();
  if (host_.kernel_status().running) {
    // A kernel found running more than 45 seconds after the last attempt counts as recovered, so
    // the back-off after a later crash grows from 2 seconds again.
    if (last_restart_ && now - *last_restart_ > kResetAfter) {
      restarts_ = 0;
      backoff_ = std::chrono::seconds(2);
      last_restart_.reset();
    }
    if (!running_since_) running_since_ = now;
    if (host_.health().state != "running") host_.set_health("running");
    if (now - *running_since_ <= kGrace) return;
    if (host_.kernel_api_alive() != ApiAlive::dead) {
      api_failures_ = 0;
      return;
    }
    // Dead answers must come in a row: the first two only count, the third stops the kernel.
    if (++api_failures_ < kHungProbes) return;
    host_.log("error", "内核 Clash API 连续 " + std::to_string(api_failures_) + " 次无响应，按卡死处理并重启");
    api_failures_ = 0;
    running_since_.reset();
    host_.stop_hung();
    return;
  }
  // Cleared so that the next kernel gets its full 10 seconds of grace before the API is probed.
  running_since_.reset();
  api_failures_ = 0;
  if (host_.health().state == "running") {
    host_.log("warn", "内核已退出，TUN 断网保护保持生效，正在重启内核");
    host_.set_health("restarting");
  }
  if (now < next_restart_) return;
  attempt(now);
}

void Watchdog::attempt(Clock::time_point now) {
  std::string failure;
  bool missing = false;
  auto text = platform::read_file(host_.data_dir() / "runtime" / "config.json", &missing);
  std::optional<util::Json> doc;
  if (text.ok() && !missing)
    if (auto parsed = util::parse_json(*text); parsed.ok()) doc = std::move(parsed).value();
  if (!doc) {
    host_.log("warn", "内核期望运行但 runtime/config.json 缺失");
    failure = "runtime/config.json 缺失";
  } else {
    auto r = host_.restart_if_desired(*doc);
    // A "/stop" came first: nothing is wanted any more, so this was no attempt.
    if (!r) return;
    if (r->ok()) {
      host_.log("warn", "内核异常退出，已自动恢复 pid=" + std::to_string(**r));
      host_.set_health("running");
    } else {
      host_.log("error", "内核自动恢复失败: " + r->error());
      failure = r->error();
    }
  }
  ++restarts_;
  last_restart_ = now;
  // Over a streak the waits grow 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to the maximum.
  // A successful start counts too, so a kernel that exits soon after each start is also slowed
  // down.
  next_restart_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, std::chrono::duration_cast<std::chrono::seconds>(kMaxBackoff));
  if (host_.health().state == "running") return;
  // Still wanted: the hold keeps the connection closed and restarts go on at the longest back-off;
  // only a disconnect ends them.
  if (restarts_ >= kMaxRestarts) {
    // Equality logs this once per streak; later attempts only refresh the health.
    if (restarts_ == kMaxRestarts)
      host_.log("error", "内核连续 " + std::to_string(restarts_) + " 次拉起后仍退出，流量保持阻断，等待断开或修复");
    host_.set_health("failed", failure);
  } else {
    host_.set_health("restarting", failure);
  }
}

}  // namespace zephlin::daemon
