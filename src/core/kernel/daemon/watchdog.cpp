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
    restarts_ = 0;
    running_since_.reset();
    api_failures_ = 0;
    backoff_ = std::chrono::seconds(2);
    return;
  }
  const auto now = host_.services().clock->now();
  if (host_.kernel_status().running) {
    if (last_restart_ && now - *last_restart_ > kResetAfter) {
      restarts_ = 0;
      backoff_ = std::chrono::seconds(2);
      last_restart_.reset();
    }
    if (!running_since_) running_since_ = now;
    if (now - *running_since_ <= kGrace) return;
    if (host_.kernel_api_alive() != ApiAlive::dead) {
      api_failures_ = 0;
      return;
    }
    if (++api_failures_ < kHungProbes) return;
    host_.log("error", "内核 Clash API 连续 " + std::to_string(api_failures_) + " 次无响应，按卡死处理并重启");
    api_failures_ = 0;
    running_since_.reset();
    host_.stop_hung();
    return;
  }
  running_since_.reset();
  api_failures_ = 0;
  if (now < next_restart_) return;
  attempt(now);
}

void Watchdog::attempt(Clock::time_point now) {
  bool missing = false;
  auto text = platform::read_file(host_.data_dir() / "runtime" / "config.json", &missing);
  std::optional<util::Json> doc;
  if (text.ok() && !missing)
    if (auto parsed = util::parse_json(*text); parsed.ok()) doc = std::move(parsed).value();
  if (!doc) {
    host_.log("warn", "内核期望运行但 runtime/config.json 缺失");
  } else {
    auto r = host_.restart_if_desired(*doc);
    // A "/stop" came first: nothing is wanted any more, so this was no attempt.
    if (!r) return;
    if (r->ok()) host_.log("warn", "内核异常退出，已自动恢复 pid=" + std::to_string(**r));
    else host_.log("error", "内核自动恢复失败: " + r->error());
  }
  ++restarts_;
  last_restart_ = now;
  next_restart_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, std::chrono::duration_cast<std::chrono::seconds>(kMaxBackoff));
  if (restarts_ >= kMaxRestarts) {
    host_.log("error", "内核连续 " + std::to_string(restarts_) + " 次拉起后仍退出，停止自动恢复");
    std::error_code ec;
    std::filesystem::remove(host_.data_dir() / "runtime" / "kernel.desired", ec);
    std::filesystem::remove(host_.data_dir() / "runtime" / "kernel.pid", ec);
    restarts_ = 0;
  }
}

}  // namespace zephlin::daemon
