/*
 * Starts, reuses, adopts, replaces and stops the kernel process that serves one data folder, and
 * keeps its route rules and marker files in step with it. The public start and stop methods take
 * the spawn lock and then use start_locked, stop_kernel and kill_leftovers, which rely on that
 * lock being held. The kernel is known in memory as a child handle or an adopted pid, and on disk
 * by config.json, kernel.desired and kernel.pid, from which a later daemon picks it up again. Its
 * output goes to kernel.log, which follow_kernel_log feeds into the log ring and await_up mines
 * for the reason of a failed start.
 */
#include "core/kernel/daemon/daemon_state.hpp"

#include "core/kernel/daemon/kernel_mark.hpp"
#include "core/kernel/daemon/config_guard.hpp"
#include "platform/route_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "core/kernel/daemon/request.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/http_client.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_table.hpp"
#include "platform/os_calls.hpp"
#include "util/sleeper.hpp"
#include "util/store_file.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"
#include "util/time_util.hpp"

namespace zephlin::daemon {
namespace {
using std::chrono::milliseconds;

// A missing file and an unreadable one both give nothing, so callers cannot tell them apart.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  bool missing = false;
  auto r = platform::read_file(p, &missing);
  if (!r.ok() || missing) return std::nullopt;
  return std::move(r).value();
}

// The error code overload drops failures, so removing a marker that is already gone is no error.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// The host of "host:port" ("[v6]:port" too).
std::string controller_host(const std::string& controller) {
  // "[::1]:9090" gives "::1": the colons inside the brackets must not be taken for the port's. A
  // bracket that is never closed gives an empty host.
  if (!controller.empty() && controller.front() == '[') {
    auto close = controller.find(']');
    return close == std::string::npos ? std::string() : controller.substr(1, close - 1);
  }
  auto colon = controller.rfind(':');
  return colon == std::string::npos ? controller : controller.substr(0, colon);
}

// A kernel error line without its level and timer ("FATAL[0000] start service: ..."), for a message.
std::string error_text(const std::string& line) {
  // In "FATAL[0000] start service" the "] " is at index 10, so the text from index 12 is kept. The
  // limit of 16 leaves a "] " further inside a message alone.
  auto close = line.find("] ");
  std::string t = close != std::string::npos && close < 16 ? line.substr(close + 2) : line;
  if (t.find("/dev/net/tun") != std::string::npos) return "无法打开 /dev/net/tun（TUN 设备不可用或无权限）: " + t;
  return t;
}

std::optional<util::Json> read_json(const std::filesystem::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  auto doc = util::parse_json(*text);
  if (!doc.ok()) return std::nullopt;
  return std::move(doc).value();
}

constexpr std::uint64_t kLogKeep = 16u << 20;  // the kernel's log file starts again past this
// One call of follow_kernel_log reads at most 1 MiB, which bounds its memory; a longer backlog is
// taken in over the following calls.
constexpr std::size_t kReadAtOnce = 1u << 20;

}  // namespace

std::filesystem::path kernel_binary(const std::filesystem::path& own_exe) {
  auto dir = own_exe.parent_path();
  if (dir.empty()) dir = ".";
  return dir / "vendor" / "sing-box" / "zephlin-core";
}

DaemonState::DaemonState(HostServices services, std::filesystem::path data_dir)
    : services_(std::move(services)), data_dir_(std::move(data_dir)) {}

DaemonState::~DaemonState() {
  // The child's readers log into this object: end them before the members go.
  std::shared_ptr<platform::ChildProcess> child;
  // Taking the lock may throw, and an exception leaving a destructor would end the whole process.
  try {
    child = std::move(*child_.lock());
  } catch (...) {
  }
  // The child is let go here and not under its lock, which ended with the statement that moved the
  // pointer out.
  child.reset();
}

std::filesystem::path DaemonState::runtime() const { return data_dir_ / "runtime"; }

void DaemonState::log(std::string level, std::string message) {
  auto at = time_util::to_rfc3339_utc(services_.clock->now());
  auto ring = logs_.lock();
  // The number is taken and the entry added under one lock, so "/logs" never names a missing entry.
  ring->seq += 1;
  // The oldest entry makes room while seq keeps counting: after 1001 entries the ring holds
  // numbers 2 to 1001.
  if (ring->lines.size() >= kLogCapacity) ring->lines.pop_front();
  ring->lines.push_back(DaemonLogEntry{ring->seq, std::move(level), std::move(message), std::move(at)});
}

// List and newest number come from one lock, so a caller can pass the number back as the next
// `after` and miss nothing still in the ring. With entries 5 to 8 and `after` 6 it returns 7 and
// 8, and the number 8.
std::pair<std::vector<DaemonLogEntry>, std::uint64_t> DaemonState::logs_after(std::uint64_t after) {
  auto ring = logs_.lock();
  std::vector<DaemonLogEntry> out;
  for (const auto& l : ring->lines)
    if (l.seq > after) out.push_back(l);
  return {std::move(out), ring->seq};
}

// The system hands out pids again, so a remembered number proves nothing by itself: owner,
// executable and the data folder in the arguments must all match before a pid is adopted or
// signalled.
bool DaemonState::is_our_kernel(std::uint32_t pid) {
  auto& table = *services_.processes;
  auto e = table.entry(static_cast<int>(pid));
  return e && e->uid == table.own_uid() && kernel_manager::is_own_kernel_image(services_.kernel, e->exe) &&
         kernel_manager::runs_for_folder(e->args, data_dir_);
}

// Not a pure query: a child that has exited and an adopted pid that is gone or now belongs to
// another program are both forgotten here. The child is looked at first, and its lock is released
// before the adopted pid's is taken.
KernelStatus DaemonState::kernel_status() {
  {
    auto c = child_.lock();
    if (*c) {
      if (!(*c)->try_wait()) return {true, static_cast<std::uint32_t>((*c)->pid())};
      c->reset();
    }
  }
  auto a = adopted_.lock();
  if (*a) {
    // An adopted kernel is not this daemon's child, so there is no exit to wait for; its pid is
    // looked up again each time.
    if (services_.processes->alive(static_cast<int>(**a)) && is_our_kernel(**a)) return {true, **a};
    a->reset();
  }
  return {};
}

std::optional<double> DaemonState::process_memory_mb(std::uint32_t pid) {
  auto b = services_.processes->private_bytes(static_cast<int>(pid));
  if (!b) return std::nullopt;
  return static_cast<double>(*b) / 1024.0 / 1024.0;
}

// Asks the address in the config.json on disk. "unknown" means there was nothing to ask: no
// readable configuration, no API in it, or a host that is not loopback. "dead" means a request was
// made and brought no 2xx answer. Callers replace a kernel only on "dead", so one without an API
// is not taken for hung.
ApiAlive DaemonState::kernel_api_alive() {
  auto text = read_text(runtime() / "config.json");
  if (!text) return ApiAlive::unknown;
  auto doc = util::parse_json(*text);
  if (!doc.ok() || !doc->is_object()) return ApiAlive::unknown;
  const util::Json* api = nullptr;
  if (auto e = doc->find("experimental"); e != doc->end() && e->is_object())
    if (auto c = e->find("clash_api"); c != e->end() && c->is_object()) api = &*c;
  if (!api) return ApiAlive::unknown;
  auto ctl = api->find("external_controller");
  if (ctl == api->end() || !ctl->is_string()) return ApiAlive::unknown;
  std::string controller = ctl->get<std::string>();
  if (!controller.empty() && controller.front() == ':') controller = "127.0.0.1" + controller;
  // The daemon holds network privileges: it asks loopback addresses only, whatever the file says.
  if (!platform::is_loopback_host_text(controller_host(controller))) return ApiAlive::unknown;
  platform::HttpRequest req;
  req.url = "http://" + controller + "/version";
  req.timeout = services_.api_timeout;
  req.connect_timeout = services_.api_timeout;
  req.policy = platform::HostPolicy::loopback_only();
  req.accept_compressed = false;
  req.max_body_bytes = 65536;
  if (auto s = api->find("secret"); s != api->end() && s->is_string() && !s->get<std::string>().empty())
    req.headers.emplace_back("Authorization", "Bearer " + s->get<std::string>());
  auto r = services_.http->send(req);
  if (r.ok() && r.response.status >= 200 && r.response.status <= 299) return ApiAlive::alive;
  return ApiAlive::dead;
}

// Returns the first match and does not leave out a kernel already tracked, so callers ask only
// when none is. Further matches are left to kill_leftovers.
std::optional<std::uint32_t> DaemonState::find_orphan() {
  auto& table = *services_.processes;
  const kernel_manager::OwnKernelImage own(services_.kernel);
  uid_t uid = table.own_uid();
  for (const auto& e : table.list_images([&](const std::string& exe) { return own.matches(exe); }))
    if (e.uid == uid && e.pid > 0 && kernel_manager::runs_for_folder(e.args, data_dir_))
      return static_cast<std::uint32_t>(e.pid);
  return std::nullopt;
}

// The spawn lock is held through the whole start, the wait for the kernel included, so a stop
// arriving meanwhile runs after it and not in its middle.
util::Result<std::uint32_t> DaemonState::start_kernel(const util::Json& config) {
  auto held = spawn_.lock();
  return start_locked(config, false);
}

std::optional<util::Result<std::uint32_t>> DaemonState::restart_if_desired(const util::Json& config) {
  auto held = spawn_.lock();
  if (!kernel_manager::kernel_desired_exists(data_dir_)) return std::nullopt;
  return start_locked(config, true);
}

KernelHealth DaemonState::health() { return health_.copy(); }

// Both fields are replaced together, so a call without an error also clears the reason of an
// earlier failure.
void DaemonState::set_health(std::string state, std::string error) {
  health_.set(KernelHealth{std::move(state), std::move(error)});
}

void DaemonState::write_marker(const std::filesystem::path& path, const std::string& text) {
  if (auto st = util::store_file::write_bytes(path, text); !st.ok())
    log("warn", "写入 " + path.filename().string() + " 失败: " + st.error());
}

// Without a route table there is nothing to set and the answer is true, so a start goes on. A
// configuration without TUN also removes a hold that an earlier TUN configuration left.
bool DaemonState::set_hold(bool tun) {
  if (!services_.routes) return true;
  if (!tun) {
    if (services_.routes->release_hold() > 0) log("info", "已撤除 TUN 断网保护规则");
    return true;
  }
  if (services_.routes->hold(kKernelMark)) return true;
  log("error", "无法设置 TUN 断网保护规则（需要网络管理权限）");
  return false;
}

// The kernel's rules go first and the hold last, so the hold still covers the connection while the
// others are being removed.
void DaemonState::release_all_rules() {
  if (!services_.routes) return;
  remove_stale_tun_rules();
  if (services_.routes->release_hold() > 0) log("info", "已撤除 TUN 断网保护规则");
}

std::optional<DaemonState::Tun> DaemonState::tun_state() {
  if (!services_.routes) return std::nullopt;
  auto doc = read_json(runtime() / "config.json");
  const bool held = services_.routes->holds() > 0;
  // A hold can outlast the configuration that asked for it. It is still reported, as held but not
  // carrying, so callers see that traffic is being blocked.
  if (!doc || !kernel_manager::config_has_tun(*doc)) {
    if (!held) return std::nullopt;
    return Tun{true, false};
  }
  const std::string name = kernel_manager::tun_interface(*doc, {}).value_or("zephlin0");
  return Tun{held, services_.routes->tun_routing(name).active()};
}

void DaemonState::follow_kernel_log() {
  std::vector<std::string> lines;
  {
    auto f = follow_.lock();
    const auto path = runtime() / "kernel.log";
    // Write access is needed for the ftruncate below. O_NOFOLLOW makes the open fail when the name
    // is a link, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The checks look at the opened descriptor, not at the path again, so they hold for the very
    // file that is read and truncated.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!f->positioned) {
      f->positioned = true;
      f->inode = st.st_ino;
      f->offset = size;
    }
    // Another inode means a replaced file, and a size below the offset (200 against 500) a
    // truncated one. Either way reading starts at the beginning, and the half line kept from the
    // old content is dropped.
    if (st.st_ino != f->inode || size < f->offset) {
      f->inode = st.st_ino;
      f->offset = 0;
      f->partial.clear();
    }
    std::string data(static_cast<std::size_t>(std::min<std::uint64_t>(size - f->offset, kReadAtOnce)), '\0');
    std::size_t got = 0;
    // pread may return less than asked. An error or the end of the file stops the loop, and the
    // offset moves on only by what arrived, so the rest is read next time.
    while (got < data.size()) {
      const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(f->offset + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    f->offset += got;
    // The tail of the last read goes in front: a kept "abc" and new data "def\nxy" give the line
    // "abcdef" and keep "xy" for the next call.
    std::string all = std::move(f->partial) + data;
    f->partial.clear();
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = all.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(std::move(line));
    }
    f->partial = all.substr(start);
    // Text that passes 64 KiB without a line end is thrown away, so a kernel that never ends its
    // line cannot grow this buffer without limit.
    if (f->partial.size() > 65536) f->partial.clear();
    // A kernel that runs for weeks must not fill the disk: the file starts again once all is read.
    if (f->offset >= kLogKeep && f->offset == size && f->partial.empty() && ::ftruncate(fd, 0) == 0) f->offset = 0;
    for (auto& line : lines) {
      line = kernel_manager::strip_ansi(util::text::utf8_lossy(line));
      if (kernel_manager::parse_log_level(line).value_or("info") == "error") f->last_error = error_text(line);
    }
  }
  // Logging waits until the follow lock is released, so that lock and the log ring's are not held
  // together here.
  for (auto& line : lines) {
    std::string level = kernel_manager::parse_log_level(line).value_or("info");
    log(std::move(level), std::move(line));
  }
}

util::Status DaemonState::await_up() {
  for (auto waited = milliseconds(0);; waited += milliseconds(100)) {
    follow_kernel_log();
    if (!kernel_status().running) {
      // The kernel may have written its last lines between the read above and its exit; this
      // second read picks them up so the error can name the cause.
      follow_kernel_log();
      const std::string why = follow_.lock()->last_error;
      return util::err("sing-box 启动后立即退出" + (why.empty() ? std::string("，未留下错误信息") : ": " + why));
    }
    // A kernel still running after start_wait counts as started even if its API never answered.
    // Only the sleeps are counted, so slow API requests make the real wait longer.
    if (waited >= services_.start_wait) return {};
    const ApiAlive api = kernel_api_alive();
    // With no API to ask, staying up for 500 ms is enough; a "dead" answer only means trying
    // again, since the API may not be listening yet.
    if (api == ApiAlive::alive || (api == ApiAlive::unknown && waited >= milliseconds(500))) return {};
    services_.sleeper->sleep(milliseconds(100));
  }
}

// The order matters: the configuration is checked first, then a running kernel is reused or
// stopped, then the wanted mark, the configuration and the hold are put in place, and only then
// are leftovers ended and the new kernel launched. A refused configuration therefore leaves a
// running kernel untouched.
util::Result<std::uint32_t> DaemonState::start_locked(const util::Json& config, bool keep_on_failure) {
  auto dir = runtime();
  if (auto st = platform::make_dirs(dir, 0700); !st.ok()) return std::move(st).take_error();
  // The kernel runs in the runtime folder, so what it writes by a relative name stays in the data folder.
  if (auto st = daemon_may_run(config, data_dir_, dir); !st.ok()) {
    log("warn", st.error());
    return std::move(st).take_error();
  }
  std::string text;
  try {
    text = kernel_manager::kernel_file_text(config);
  } catch (const std::exception& e) {
    return util::err(e.what());
  }
  const bool tun = kernel_manager::config_has_tun(config);
  const auto config_path = dir / "config.json";
  const auto desired_path = dir / "kernel.desired";
  const auto pid_path = dir / "kernel.pid";
  // Compares byte for byte with the file on disk, so it must be asked before write_config_file
  // puts the new text there.
  auto same_text = [&] {
    auto old = read_text(config_path);
    return old && *old == text;
  };

  if (auto now = kernel_status(); now.running) {
    const std::string p = std::to_string(now.pid);
    if (same_text()) {
      if (kernel_api_alive() != ApiAlive::dead) {
        // Written again on reuse, because a disconnect may have removed the mark while the kernel
        // kept running.
        write_marker(desired_path, "1");
        (void)set_hold(tun);
        set_health("running");
        log("info", "sing-box 已在运行且配置一致，复用 pid=" + p);
        return now.pid;
      }
      log("warn", "sing-box pid=" + p + " 无响应（Clash API 超时），按卡死重启");
    } else {
      log("info", "替换运行中的 sing-box pid=" + p + "（配置已变更）");
    }
    // The wanted mark stays, since a new kernel follows at once.
    stop_kernel(false);
  } else if (auto orphan = find_orphan()) {
    const std::string o = std::to_string(*orphan);
    if (same_text() && kernel_api_alive() != ApiAlive::dead) {
      adopted_.set(*orphan);
      write_marker(pid_path, o);
      write_marker(desired_path, "1");
      (void)set_hold(tun);
      set_health("running");
      log("info", "/start 收养孤儿内核 pid=" + o + "（配置一致）");
      return *orphan;
    }
    // This orphan is neither child nor adopted, so kill_leftovers further down ends it before the
    // launch.
    log("info", "发现孤儿内核 pid=" + o + "（配置不同或无响应），将替换");
  }

  const auto& exe = services_.kernel;
  std::error_code ec;
  if (!std::filesystem::exists(exe, ec)) return util::err("未找到内核: " + exe.string());
  // Unlike write_marker, a failure here ends the start: without the mark, restart_if_desired would
  // refuse to bring the kernel back and stop_if_undesired would stop it.
  if (auto st = util::store_file::write_bytes(desired_path, "1"); !st.ok()) return std::move(st).take_error();
  if (auto st = kernel_manager::write_config_file(config_path, text); !st.ok()) return std::move(st).take_error();
  // The hold goes in before the kernel and stays through its restarts: whatever becomes of the
  // kernel, nothing of a TUN connection leaves by the plain interface until a disconnect.
  if (!set_hold(tun)) {
    if (!keep_on_failure) remove_quietly(desired_path);
    return util::err("无法设置 TUN 断网保护规则，未启动内核（需要网络管理权限）");
  }

  auto killed = kill_leftovers();
  for (int pid : killed) log("warn", "清理残留的 sing-box 进程 pid=" + std::to_string(pid));
  // The pause is taken only when something was killed, before its rules are cleared and a new
  // kernel starts.
  if (!killed.empty()) services_.sleeper->sleep(milliseconds(300));
  // A kernel that was killed could not take its policy rules away; a new one would add its own
  // beside them and, once stopped, leave the old ones sending traffic to a table nothing serves.
  remove_stale_tun_rules();

  platform::SpawnOptions so;
  so.working_dir = dir;
  so.extra_env = services_.kernel_env;
  // The given level applies to lines that name none: "info" for standard output, "error" for
  // standard error.
  auto reader = [this](std::string default_level) {
    return [this, default_level](std::string_view line) {
      std::string clean = kernel_manager::strip_ansi(util::text::utf8_lossy(line));
      std::string level = kernel_manager::parse_log_level(clean).value_or(default_level);
      if (level == "error") follow_.lock()->last_error = error_text(clean);
      log(std::move(level), std::move(clean));
    };
  };
  so.on_stdout_line = reader("info");
  so.on_stderr_line = reader("error");
  // Its output goes to a file: a pipe to this daemon would end the kernel at its next line once
  // the daemon is gone.
  so.output_file = dir / "kernel.log";
  // Set before the launch, so await_up cannot report the previous kernel's error. Inode 0 will not
  // match the log file's, which makes the first read begin at offset 0 instead of at the end.
  follow_.set(LogFollow{true, 0, 0, {}, {}});
  // The paths are made absolute because the child runs in the runtime folder, where a relative
  // data folder would lead elsewhere.
  auto child = services_.runner->spawn(
      {exe.string(), "run", "-c", std::filesystem::absolute(config_path, ec).string(), "-D",
       std::filesystem::absolute(config_path.parent_path(), ec).string()}, so);
  if (!child.ok()) return util::err("启动 sing-box 失败: " + child.error());
  std::shared_ptr<platform::ChildProcess> c = std::move(child).value();
  auto pid = static_cast<std::uint32_t>(c->pid());
  write_marker(pid_path, std::to_string(pid));
  child_.set(std::move(c));
  adopted_.set(std::nullopt);
  log("info", "sing-box 已启动，等待其就绪 pid=" + std::to_string(pid));
  if (auto up = await_up(); !up.ok()) {
    log("error", up.error());
    // await_up fails only after kernel_status found the process gone and dropped its handle, so a
    // watchdog restart has just the pid file to clear.
    remove_quietly(pid_path);
    if (!keep_on_failure) {
      // A connect that failed leaves nothing wanted: no restarts, no hold.
      stop_kernel(true);
      release_all_rules();
      set_health("stopped", up.error());
    }
    return std::move(up).take_error();
  }
  set_health("running");
  log("info", "sing-box started via core service, pid=" + std::to_string(pid));
  return pid;
}

// False when the pid is not our kernel or SIGTERM could not be sent. True means the signals were
// sent; it does not wait for the end after SIGKILL.
bool DaemonState::end_verified(std::uint32_t pid) {
  auto& table = *services_.processes;
  if (!is_our_kernel(pid)) return false;
  const int id = static_cast<int>(pid);
  if (!table.signal(id, SIGTERM).ok()) return false;
  for (auto waited = milliseconds(0); waited < services_.stop_wait && table.alive(id); waited += milliseconds(50))
    services_.sleeper->sleep(milliseconds(50));
  // Checked once more because the kernel may have exited during the wait and its pid gone to
  // another process.
  if (table.alive(id) && is_our_kernel(pid)) (void)table.signal(id, SIGKILL);
  return true;
}

void DaemonState::stop_kernel(bool remove_desired) {
  if (remove_desired) remove_quietly(runtime() / "kernel.desired");
  remove_quietly(runtime() / "kernel.pid");
  // The handle is taken out under the lock and waited on outside it, so kernel_status is not
  // blocked for up to stop_wait and already reports no child.
  auto child = child_.with([](std::shared_ptr<platform::ChildProcess>& c) { return std::exchange(c, nullptr); });
  if (child) {
    (void)child->send_signal(SIGTERM);
    if (child->wait(services_.stop_wait)) {
      log("info", "sing-box stopped");
    } else {
      log("warn", "sing-box 终止后未及时退出（可能卡在驱动调用）");
      // Left running it would hold the TUN device and the ports the next start needs.
      (void)child->kill();
      (void)child->wait(milliseconds(2000));
    }
  }
  auto adopted = adopted_.with([](std::optional<std::uint32_t>& a) { return std::exchange(a, std::nullopt); });
  if (adopted) {
    (void)end_verified(*adopted);
    log("info", "sing-box stopped (adopted pid=" + std::to_string(*adopted) + ")");
  }
  // Rules are touched only if a kernel was stopped here; the other cases are left to the callers.
  if (child || adopted) remove_stale_tun_rules();
}

void DaemonState::remove_stale_tun_rules() {
  if (!services_.routes) return;
  if (int n = services_.routes->remove_tun_rules(); n > 0)
    log("warn", "清理了 " + std::to_string(n) + " 条残留的 TUN 路由规则");
}

void DaemonState::stop_all() {
  auto held = spawn_.lock();
  stop_kernel(true);
  // stop_kernel has emptied both the child and the adopted pid, so this scan spares no kernel of
  // this data folder.
  for (int pid : kill_leftovers()) log("warn", "清理残留的 sing-box 进程 pid=" + std::to_string(pid));
  release_all_rules();
  set_health("stopped");
}

void DaemonState::stop_if_undesired() {
  auto held = spawn_.lock();
  // Looked at under the spawn lock: a start that finished just before has put the mark back, and
  // its kernel must stay.
  if (kernel_manager::kernel_desired_exists(data_dir_)) return;
  // A kernel that died can leave its hold behind, still blocking traffic, so a hold alone is
  // reason enough to clean up.
  const bool holding = services_.routes && services_.routes->holds() > 0;
  if (!kernel_status().running && !holding) return;
  log("info", "连接已断开（kernel.desired 已移除），停止内核并撤除规则");
  stop_kernel(true);
  release_all_rules();
  set_health("stopped");
}

// The mark and config.json stay, so the kernel still counts as wanted and restart_if_desired can
// bring it back.
void DaemonState::stop_hung() {
  auto held = spawn_.lock();
  stop_kernel(false);
}

std::vector<int> DaemonState::kill_leftovers() {
  std::vector<int> killed;
  auto& table = *services_.processes;
  // 0 stands for no child; it matches no process, as pids of 0 and below are skipped anyway.
  int child = 0;
  if (auto c = child_.lock(); *c) child = (*c)->pid();
  auto adopted = adopted_.copy();
  const kernel_manager::OwnKernelImage own(services_.kernel);
  uid_t uid = table.own_uid();
  for (const auto& e : table.list_images([&](const std::string& exe) { return own.matches(exe); })) {
    if (e.uid != uid || e.pid <= 0 || e.pid == child || (adopted && static_cast<int>(*adopted) == e.pid) ||
        !kernel_manager::runs_for_folder(e.args, data_dir_))
      continue;
    if (!table.signal(e.pid, SIGKILL).ok()) continue;
    // Waits up to 100 times 10 ms, one second, for each process. The pid is listed even if it is
    // still there afterwards.
    for (int i = 0; i < 100 && table.alive(e.pid); ++i) services_.sleeper->sleep(milliseconds(10));
    killed.push_back(e.pid);
  }
  return killed;
}

// Takes no spawn lock, so it has to finish before other threads may start or stop a kernel.
void DaemonState::adopt_orphan() {
  const auto pid_path = runtime() / "kernel.pid";
  if (!kernel_manager::kernel_desired_exists(data_dir_)) {
    // Nothing is wanted (a disconnect came while this daemon was away): the kernel an earlier daemon
    // started ends, and no rule or route of ours stays behind.
    std::optional<std::uint32_t> pid;
    if (auto text = read_text(pid_path)) pid = parse_unsigned(util::text::trim(*text));
    // The range is checked before the cast: 4294967297 would otherwise wrap to pid 1.
    if (pid && *pid > 0 && *pid <= UINT32_MAX && services_.processes->alive(static_cast<int>(*pid)) &&
        is_our_kernel(static_cast<std::uint32_t>(*pid))) {
      log("info", "结束未被需要的内核 pid=" + std::to_string(*pid));
      (void)end_verified(static_cast<std::uint32_t>(*pid));
    }
    remove_quietly(pid_path);
    // The rules are left in place while a "zephlin0" device still exists.
    if (services_.routes && !services_.routes->tun_routing("zephlin0").device) release_all_rules();
    set_health("stopped");
    return;
  }
  // The hold is set before the search for the kernel, so traffic is covered even when none is
  // found.
  if (auto doc = read_json(runtime() / "config.json"); doc && kernel_manager::config_has_tun(*doc)) (void)set_hold(true);
  set_health("restarting");
  if (auto text = read_text(pid_path)) {
    std::string t = *text;
    const char* ws = " \t\r\n\f\v";
    auto b = t.find_first_not_of(ws);
    // " 42\n" has its first other character at 1 and its last at 2, so two characters are kept:
    // "42".
    t = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(ws) - b + 1);
    if (!t.empty() && t.front() == '+') t.erase(0, 1);
    // Ten digits is the length of UINT32_MAX and keeps std::stoull from overflowing; 9999999999
    // passes here and is turned away by the range check below.
    bool digits = !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::stoull(t) <= UINT32_MAX) {
      auto pid = static_cast<std::uint32_t>(std::stoull(t));
      if (pid > 0 && services_.processes->alive(static_cast<int>(pid)) && is_our_kernel(pid)) {
        adopted_.set(pid);
        set_health("running");
        log("info", "收养仍在运行的内核 pid=" + std::to_string(pid));
        return;
      }
      remove_quietly(pid_path);
    }
  }
  // The pid file was missing or named no kernel of ours, so the process list is searched and the
  // file written anew for the next daemon. If this finds nothing either, the health stays
  // "restarting".
  if (auto orphan = find_orphan()) {
    adopted_.set(*orphan);
    set_health("running");
    write_marker(pid_path, std::to_string(*orphan));
    log("info", "收养孤儿内核 pid=" + std::to_string(*orphan) + "（进程扫描）");
  }
}

}  // namespace zephlin::daemon
