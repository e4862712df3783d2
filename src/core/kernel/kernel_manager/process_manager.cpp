#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "util/record.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_table.hpp"
#include "platform/route_table.hpp"
#include "platform/os_calls.hpp"
#include "util/text/utf8.hpp"
#include "util/sleeper.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"
#include "util/record_define.hpp"

namespace zephlin::kernel_manager {
namespace {
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Clears `stopping` at every return of a start.
struct ClearOnReturn {
  std::atomic<bool>& flag;
  ~ClearOnReturn() { flag.store(false); }
};
}  // namespace

const util::rec::Table<ProcessStatus>& record_table(const ProcessStatus*) {
  using R = ProcessStatus;
  static const util::rec::Table<R> t{
      "ProcessStatus",
      {util::rec::required("running", &R::running), util::rec::optional("pid", &R::pid, true),
       util::rec::optional("config_path", &R::config_path, true), util::rec::optional("last_error", &R::last_error, true)}};
  return t;
}

KernelManager::KernelManager(const AppServices& s, std::chrono::milliseconds stop_grace, KernelHooks hooks)
    : services_{s.runner,      s.processes,  s.daemon,   s.sleeper, s.clock, s.is_elevated, s.routes, s.kernel_path,
                stop_grace,    std::move(hooks.background), hooks.follower_thread} {
  if (auto missing = missing_service(s)) throw std::invalid_argument("missing service: " + *missing);
}

KernelManager::~KernelManager() {
  {
    std::lock_guard<std::mutex> g(follower_m_);
    follower_stop_.store(true);
  }
  follower_cv_.notify_all();
  if (follower_.joinable()) follower_.join();
  // The child's readers call back into this object: end them before the members go.
  std::shared_ptr<platform::ChildProcess> child;
  try {
    child = std::move(*process_.lock());
  } catch (...) {
  }
  child.reset();
}

std::chrono::system_clock::time_point KernelManager::now() const { return services_.clock->now(); }

void KernelManager::on_output_line(std::string_view line, std::string_view default_level) {
  if (!util::text::is_valid_utf8(line)) return;
  parse_blocked_event(kernel_manager::strip_ansi(line), default_level);
}

util::Result<ProcessStatus> KernelManager::start_kernel(const util::JsonValue& config,
                                                       std::optional<std::string_view> text) {
  ClearOnReturn clear{stopping_};
  try {
    return start_locked_steps(config, text);
  } catch (const util::PoisonedLock&) {
    return util::err(kPoisoned);
  }
}

util::Result<ProcessStatus> KernelManager::start_locked_steps(const util::JsonValue& shared,
                                                             std::optional<std::string_view> text) {
  const util::Json& config = shared.get();
  {
    auto p = process_.lock();
    if (*p) {
      if (!(*p)->try_wait()) return util::err("sing-box 已经在运行");
      p->reset();
    }
  }
  if (data_dir.empty()) return util::err("应用数据目录未知");
  auto runtime = data_dir / "runtime";
  std::error_code ec;
  if (auto made = util::store_file::make_private_folder(runtime); !made.ok()) return util::err(made.error());
  auto config_path = runtime / "config.json";
  if (auto st = write_config_file(config_path, text ? *text : std::string_view(kernel_file_text(config))); !st.ok())
    return std::move(st).take_error();

  const auto& exe = services_.kernel_path;
  if (!std::filesystem::exists(exe, ec)) return util::err("未找到 sing-box：" + exe.string());

  // Sanitizing touches route rules only, so the inbounds are the configuration's own.
  if (config_has_tun(config) && !is_elevated() && !data_dir.empty() &&
      (daemon().is_alive(data_dir) || daemon().task_exists()))
    return start_via_daemon(shared);

  bool was_held = daemon_held_.exchange(false);
  auto ds = daemon().query_status(data_dir);
  if (was_held || (ds && ds->running)) (void)daemon().request_stop(data_dir);
  kernel_manager::clear_kernel_markers(data_dir);

  auto killed = kill_leftovers();
  for (int pid : killed) push_log("warn", "清理残留的 sing-box 进程 pid=" + std::to_string(pid));
  // kill_leftovers answers once each is gone, and its listeners with it.

  // The hold goes in before the kernel and stays through its end, whatever that is, until a stop.
  if (auto held = set_own_hold(config); !held.ok()) return std::move(held).take_error();

  platform::SpawnOptions so;
  so.on_stdout_line = [this](std::string_view line) { on_output_line(line, "info"); };
  so.on_stderr_line = [this](std::string_view line) { on_output_line(line, "error"); };
  // The runtime folder is its working directory, so relative paths (a cache file) land there; the
  // kernel changes into it before it reads the file, so both are absolute.
  auto child = services_.runner->spawn({exe.string(), "run", "-c", std::filesystem::absolute(config_path, ec).string(),
                                        "-D", std::filesystem::absolute(runtime, ec).string()},
                                       so);
  if (!child.ok()) {
    process_.lock()->reset();
    release_own_hold();
    return util::err("启动 sing-box 失败: " + child.error());
  }
  std::shared_ptr<platform::ChildProcess> c = std::move(child).value();
  auto pid = static_cast<std::uint32_t>(c->pid());
  process_.set(std::move(c));
  config_path_.set(config_path);
  hold_config(shared);
  push_log("info", "sing-box started, pid=" + std::to_string(pid));
  return ProcessStatus{true, pid, config_path.string()};
}


util::Result<ProcessStatus> KernelManager::start_via_daemon(const util::JsonValue& shared) {
  const util::Json& config = shared.get();
  ClearOnReturn clear{stopping_};
  if (auto st = daemon().ensure_running(data_dir); !st.ok()) return std::move(st).take_error();
  auto pid = daemon().request_start(data_dir, config);
  if (!pid.ok()) return util::err("内核服务启动失败: " + pid.error());
  daemon_held_.store(true);
  status_failures_.store(0);
  not_running_count_.store(0);
  auto path = data_dir / "runtime" / "config.json";
  try {
    daemon_pid_.set(*pid);
    config_path_.set(path);
    hold_config(shared);
  } catch (const util::PoisonedLock&) {
    return util::err(kPoisoned);
  }
  push_log("info", "sing-box started via core service, pid=" + std::to_string(*pid));
  start_log_follower();
  return ProcessStatus{true, *pid, path.string()};
}

util::Result<ProcessStatus> KernelManager::stop_kernel() { return stop_kernel(false); }

util::Result<ProcessStatus> KernelManager::stop_kernel(bool keep_hold) {
  stopping_.store(true);
  bool was_held = daemon_held_.exchange(false);
  // The wish goes first: a daemon that cannot be reached now, or restarts later, finds nothing
  // wanted and ends the kernel and its rules itself.
  bool was_desired = false;
  if (!data_dir.empty()) {
    was_desired = kernel_desired_exists(data_dir);
    std::error_code ec;
    std::filesystem::remove(data_dir / "runtime" / "kernel.desired", ec);
  }
  if (was_held || was_desired) {
    if (auto st = daemon().request_stop(data_dir); !st.ok()) {
      push_log("warn", "内核服务停止失败: " + st.error());
      return util::err("断开未完成：无法连接内核服务（" + st.error() +
                       "），TUN 流量保持阻断，内核服务再次启动时会停止内核并撤除规则");
    }
    forget_config_files();
    push_log("info", "sing-box stopped");
    return process_status();
  }
  if (!data_dir.empty()) {
    auto ds = daemon().query_status(data_dir);
    if (ds && ds->running) {
      (void)daemon().request_stop(data_dir);
      push_log("info", "已停止守护进程中残留的内核");
    }
  }
  std::shared_ptr<platform::ChildProcess> child;
  try {
    child = std::move(*process_.lock());
  } catch (const util::PoisonedLock&) {
    return util::err(kPoisoned);
  }
  if (child) {
    if (!child->try_wait()) {
      // SIGTERM lets the kernel close its listeners; one that ignores it is killed.
      auto st = child->send_signal(SIGTERM);
      if (!st.ok() && child->is_running()) return std::move(st).take_error();
      if (!child->wait(services_.stop_grace)) {
        if (auto k = child->kill(); !k.ok()) return std::move(k).take_error();
        (void)child->wait(std::nullopt);
      }
    }
    push_log("info", "sing-box stopped");
    child.reset();
  }
  if (!keep_hold) release_own_hold();
  forget_config_files();
  return process_status();
}

util::Status KernelManager::set_own_hold(const util::Json& config) {
  if (!services_.routes || !is_elevated()) return {};
  const bool tun = config_has_tun(config);
  // The mark the kernel gives its own sockets, which the hold lets through.
  std::optional<std::uint32_t> mark;
  if (tun)
    if (auto r = config.find("route"); r != config.end() && r->is_object())
      if (auto m = r->find("default_mark");
          m != r->end() && m->is_number_integer() && m->get<std::int64_t>() > 0 && m->get<std::int64_t>() <= 0xffffffffLL)
        mark = static_cast<std::uint32_t>(m->get<std::int64_t>());
  if (!mark) {
    release_own_hold();
    if (tun) push_log("warn", "TUN 配置未设置 route.default_mark：内核退出时流量不会被阻断");
    return {};
  }
  if (!services_.routes->hold(*mark)) return util::err("无法设置 TUN 断网保护规则，未启动内核（需要网络管理权限）");
  own_hold_.store(true);
  // A killed kernel could not take its policy rules away; a new one would add its own beside them.
  (void)services_.routes->remove_tun_rules();
  return {};
}

void KernelManager::release_own_hold() {
  if (!own_hold_.exchange(false) || !services_.routes) return;
  // The rules a killed kernel left go with the hold, which kept them from sending anything out.
  (void)services_.routes->remove_tun_rules();
  if (services_.routes->release_hold() > 0) push_log("info", "已撤除 TUN 断网保护规则");
}

bool KernelManager::release_stale_hold() {
  if (!services_.routes || !is_elevated() || own_hold_.load()) return false;
  if (!data_dir.empty() && kernel_desired_exists(data_dir)) return false;
  if (any_own_kernel_running() || services_.routes->release_hold() == 0) return false;
  push_log("warn", "已撤除上次运行留下的 TUN 断网保护规则");
  return true;
}

void KernelManager::forget_config_files() {
  if (data_dir.empty()) return;
  {
    auto p = process_.lock();
    if (*p && !(*p)->try_wait()) return;
  }
  // A prepared file stays: a restart's start is about to use it, and whoever prepared it discards it.
  std::error_code ec;
  std::filesystem::remove(data_dir / "runtime" / "config.json", ec);
  std::filesystem::remove(data_dir / "runtime" / "check.json", ec);
}

util::Result<ProcessStatus> KernelManager::restart_kernel(std::optional<util::Json> config) {
  // The hold stays through a restart; the new start keeps it or, without TUN, takes it away.
  auto stopped = stop_kernel(true);
  if (!stopped.ok()) return std::move(stopped).take_error();
  // The running configuration is shared, not copied, when none is given.
  std::optional<util::JsonValue> use = config ? std::optional<util::JsonValue>(util::JsonValue(std::move(*config))) : config_.copy();
  if (!use) return util::err("没有可用的上次配置，无法重启");
  return start_kernel(*use);
}

ProcessStatus KernelManager::process_status() {
  ProcessStatus s;
  bool from_daemon = false;
  if (daemon_held_.load() && !data_dir.empty()) {
    auto ds = daemon().query_status(data_dir);
    if (ds) {
      status_failures_.store(0);
      daemon_health_.set(ds);
      if (ds->running && ds->pid) daemon_pid_.set(*ds->pid);
      s.running = ds->running;
      s.pid = ds->pid;
      from_daemon = true;
    } else if (status_failures_.fetch_add(1) < 3) {
      s.running = true;
      s.pid = daemon_pid_.copy();
      from_daemon = true;
    } else {
      daemon_held_.store(false);
      daemon_pid_.set(std::nullopt);
    }
  }
  if (!from_daemon && !data_dir.empty() && kernel_desired_exists(data_dir)) {
    // Only a daemon kernel is wanted through the file. A daemon that does not answer still holds the
    // connection's traffic; one back after it was away holds the same kernel, which is ours again.
    auto ds = daemon().query_status(data_dir);
    daemon_health_.set(ds ? *ds : Daemon::Status{false, std::nullopt, "unreachable", {}, {}, {}});
    if (ds && ds->running && adopt_daemon_kernel()) {
      s.running = true;
      s.pid = daemon_pid_.copy();
      from_daemon = true;
    }
  } else if (!from_daemon) {
    daemon_health_.set(std::nullopt);
  }
  if (!from_daemon) {
    auto p = process_.lock();
    if (*p) {
      if ((*p)->try_wait()) {
        p->reset();
      } else {
        s.running = true;
        s.pid = static_cast<std::uint32_t>((*p)->pid());
      }
    }
  }
  auto path = config_path_.copy();
  if (path) s.config_path = path->string();
  return s;
}

std::optional<util::Json> KernelManager::current_config() {
  auto c = config_.copy();
  if (!c) return std::nullopt;
  return c->get();
}

std::optional<util::JsonValue> KernelManager::running_config() { return config_.copy(); }

void KernelManager::hold_config(std::optional<util::JsonValue> config) {
  config_.set(std::move(config));
  ++config_serial_;
}

std::vector<std::string> KernelManager::running_group_tags() {
  // A configuration set while the tags are read counts on: what was read is not kept for it.
  const std::uint64_t serial = config_serial_.load();
  {
    auto kept = group_tags_.lock();
    if (kept->tags && kept->of == serial) return *kept->tags;
  }
  const auto held = config_.copy();
  std::vector<std::string> tags = held ? group_tags(held->get()) : std::vector<std::string>{};
  auto kept = group_tags_.lock();
  if (config_serial_.load() == serial) *kept = GroupTags{serial, tags};
  return tags;
}

void KernelManager::forget_stopped_config() {
  if (process_status().running) return;
  hold_config(std::nullopt);
}

util::Status KernelManager::adopt_running_config(const util::Json& config) {
  auto path = config_path_.copy();
  if (!config_.copy() || !path) return util::err("sing-box 未在运行");
  // The file first: a later start by the daemon or after a crash reads the same choice.
  if (auto st = write_config_file(*path, kernel_file_text(config)); !st.ok()) return st;
  hold_config(util::JsonValue(config));
  return {};
}

bool KernelManager::config_equals(const util::Json& doc) {
  auto held = config_.copy();
  if (!held) return false;
  return util::dump_compact(held->get()) == util::dump_compact(doc);
}

std::vector<int> KernelManager::kill_leftovers(std::optional<int> also_keep) {
  std::vector<int> killed;
  auto& table = *services_.processes;
  int own_child = 0;
  try {
    auto p = process_.lock();
    if (*p) own_child = (*p)->pid();
  } catch (const util::PoisonedLock&) {
  }
  auto held = daemon_pid_.copy();
  uid_t uid = table.own_uid();
  const OwnKernelImage own(services_.kernel_path);
  for (const auto& e : table.list_images([&](const std::string& exe) { return own.matches(exe); })) {
    if (e.uid != uid || e.pid == own_child || (held && static_cast<int>(*held) == e.pid) || also_keep == e.pid ||
        !runs_for_folder(e.args, data_dir))
      continue;
    if (!table.signal(e.pid, SIGKILL).ok()) continue;
    // A process that is not our child has no exit to wait on: its end is polled, for at most the
    // second a SIGKILL takes on a loaded machine, so its listeners are gone before a start.
    constexpr std::chrono::milliseconds kGoneStep(10);
    constexpr int kGoneSteps = 100;
    for (int i = 0; i < kGoneSteps && table.alive(e.pid); ++i) sleeper().sleep(kGoneStep);
    killed.push_back(e.pid);
  }
  return killed;
}

bool KernelManager::any_own_kernel_running() {
  if (process_status().running) return true;
  auto& table = *services_.processes;
  uid_t uid = table.own_uid();
  const OwnKernelImage own(services_.kernel_path);
  for (const auto& e : table.list_images([&](const std::string& exe) { return own.matches(exe); }))
    if (e.uid == uid && runs_for_folder(e.args, data_dir)) return true;
  return false;
}

}  // namespace zephlin::kernel_manager

ZEPHLIN_RECORD(zephlin::kernel_manager::ProcessStatus);
