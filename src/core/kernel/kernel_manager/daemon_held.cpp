// A kernel held by the elevated daemon: adoption, the exit probe, reconciliation and the log follower.
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_table.hpp"
#include "platform/os_calls.hpp"
#include "util/sleeper.hpp"
#include "util/threads.hpp"

namespace zephlin::kernel_manager {
namespace {
constexpr std::chrono::seconds kWakeEvery{20};
constexpr std::chrono::milliseconds kFollowEvery{700};
}  // namespace

bool KernelManager::adopt_daemon_kernel() {
  if (data_dir.empty()) return false;
  auto ds = daemon().query_status(data_dir);
  if (!ds || !ds->running) return false;
  daemon_held_.store(true);
  status_failures_.store(0);
  not_running_count_.store(0);
  daemon_pid_.set(ds->pid);
  auto path = data_dir / "runtime" / "config.json";
  bool missing = false;
  if (auto text = platform::read_file(path, &missing); text.ok() && !missing)
    if (auto doc = util::parse_json(*text); doc.ok()) {
      config_path_.set(path);
      hold_config(util::JsonValue(std::move(doc).value()));
    }
  start_log_follower();
  push_log("info", "已接管内核服务中正在运行的 sing-box");
  return true;
}

bool KernelManager::kernel_exited() {
  if (stopping_.load()) return false;
  if (!daemon_held_.load()) {
    // Only a daemon kernel is wanted through the file: while it is, the daemon holds the connection
    // (it restarts the kernel, or its hold keeps traffic in) and only a disconnect ends it.
    if (!data_dir.empty() && kernel_desired_exists(data_dir)) {
      (void)adopt_daemon_kernel();  // a daemon back after it was gone: its kernel is ours again
      return false;
    }
    auto p = process_.lock();
    if (!*p) return true;
    if ((*p)->try_wait()) {
      p->reset();
      return true;
    }
    return false;
  }
  auto ds = daemon().query_status(data_dir);
  if (ds && ds->running) {
    status_failures_.store(0);
    not_running_count_.store(0);
    daemon_pid_.set(ds->pid);
    return false;
  }
  if (ds) {
    status_failures_.store(0);
    daemon_health_.set(ds);
    // Still wanted: the daemon's watchdog is bringing it back behind its hold.
    if (ds->state && (*ds->state == "restarting" || *ds->state == "failed")) {
      not_running_count_.store(0);
      return false;
    }
    return not_running_count_.fetch_add(1) >= 3;
  }
  if (kernel_desired_exists(data_dir)) return false;
  if (status_failures_.fetch_add(1) < 3) return false;
  daemon_held_.store(false);
  not_running_count_.store(0);
  daemon_pid_.set(std::nullopt);
  return true;
}

void KernelManager::run_background(std::function<void()> job) {
  if (services_.background) services_.background(std::move(job));
  else job();
}

bool KernelManager::own_kernel_process_exists() {
  if (!services_.processes) return false;
  auto& table = *services_.processes;
  const OwnKernelImage own(services_.kernel_path);
  uid_t uid = table.own_uid();
  for (const auto& e : table.list_images([&](const std::string& exe) { return own.matches(exe); }))
    if (e.uid == uid) return true;
  return false;
}

bool KernelManager::reconcile_daemon_kernel() {
  if (data_dir.empty()) return false;
  auto ds = daemon().query_status(data_dir);
  if (ds && ds->running) {
    if (kernel_desired_exists(data_dir)) return adopt_daemon_kernel();
    (void)daemon().request_stop(data_dir);
    push_log("warn", "发现停止后残留的 sing-box 进程，已清理");
    return false;
  }
  const auto t = now();
  {
    auto w = wake_.lock();
    if (*w && t - **w <= kWakeEvery) return false;
  }
  if (ds) {
    if (kernel_desired_exists(data_dir)) return false;
    wake_.set(t);
    // The daemon also ends leftover kernels we may not signal ourselves.
    run_background([this] {
      if (own_kernel_process_exists()) (void)daemon().request_stop(data_dir);
    });
    return false;
  }
  wake_.set(t);
  run_background([this] {
    bool wanted = own_kernel_process_exists() || kernel_desired_exists(data_dir);
    if (wanted && daemon().task_exists()) (void)daemon().ensure_running(data_dir);
  });
  return false;
}

void KernelManager::start_log_follower() {
  if (log_follower_running_.exchange(true)) return;
  follow_after_.store(0);
  if (!services_.follower_thread) return;
  // An earlier follower has left its loop (it clears the flag as it does): it is joined outside the
  // lock its wait takes.
  std::thread earlier;
  {
    std::lock_guard<std::mutex> g(follower_m_);
    earlier = std::move(follower_);
  }
  if (earlier.joinable()) earlier.join();
  std::lock_guard<std::mutex> g(follower_m_);
  auto follower = util::start_thread("kernel log follower", [this] {
    for (;;) {
      {
        std::unique_lock<std::mutex> l(follower_m_);
        if (follower_cv_.wait_for(l, kFollowEvery, [this] { return follower_stop_.load(); })) return;
      }
      if (!follow_logs_pass()) return;
    }
  });
  if (!follower.ok()) {
    // The next start tries again; the kernel runs on without its log here.
    log_follower_running_.store(false);
    push_log("warn", follower.error());
    return;
  }
  follower_ = std::move(*follower);
}

bool KernelManager::follow_logs_pass() {
  if (!daemon_held_.load()) {
    log_follower_running_.store(false);
    return false;
  }
  auto got = daemon().fetch_logs(data_dir, follow_after_.load());
  if (got.ok()) {
    follow_after_.store(got->seq);
    status_failures_.store(0);
    for (const auto& e : got->entries) parse_blocked_event(e.message, e.level);
    return true;
  }
  if (daemon().is_alive(data_dir)) {
    status_failures_.store(0);
    return true;
  }
  if (status_failures_.fetch_add(1) >= 3) {
    daemon_held_.store(false);
    log_follower_running_.store(false);
    return false;
  }
  return true;
}

}  // namespace zephlin::kernel_manager
