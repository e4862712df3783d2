#pragma once
// The kernel on the desktop side: its process (our own child, or held by the elevated daemon), the
// configuration it runs, the log ring and the blocked-connection inspection of its output.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/services/services.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class ProcessRunner;
class ProcessTable;
class ChildProcess;
}  // namespace zephlin::platform
namespace zephlin::util {
class Sleeper;
class Clock;
}  // namespace zephlin::util

namespace zephlin::kernel_manager {

struct LogEntry {
  std::string level;
  std::string message;
  std::string at;
  bool operator==(const LogEntry&) const = default;
};

// Written with its keys sorted, as the events list has always shown them.
struct BlockedEvent {
  std::string target;
  std::string rule;
  std::string network;
  std::string at;
};

struct ProcessStatus {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> config_path;
  std::optional<std::string> last_error;  // always null: no operation fills it
};

// The elevated kernel daemon as the desktop side sees it (the daemon module's client and service
// unit); tests hand in a fake.
class Daemon {
 public:
  struct Status {
    bool running = false;
    std::optional<std::uint32_t> pid;
    // The daemon's watchdog: "running", "restarting", "failed" or "stopped", with the last failure.
    std::optional<std::string> state;
    std::optional<std::string> error;
    // For TUN: the hold of the daemon in place, and the kernel's routes carrying traffic.
    std::optional<bool> held;
    std::optional<bool> carrying;
  };
  struct Logs {
    std::uint64_t seq = 0;  // the daemon's newest sequence number
    std::vector<LogEntry> entries;
  };
  virtual ~Daemon() = default;
  virtual bool is_alive(const std::filesystem::path& data_dir) = 0;
  virtual bool task_exists() = 0;
  virtual util::Status ensure_running(const std::filesystem::path& data_dir) = 0;
  virtual std::optional<Status> query_status(const std::filesystem::path& data_dir) = 0;
  virtual util::Status request_stop(const std::filesystem::path& data_dir) = 0;
  virtual util::Result<std::uint32_t> request_start(const std::filesystem::path& data_dir, const util::Json& config) = 0;
  // The entries after `after`.
  virtual util::Result<Logs> fetch_logs(const std::filesystem::path& data_dir, std::uint64_t after) = 0;
  // The service says it is installed but disabled.
  virtual bool is_disabled() = 0;
  // From the desktop program, with the administrator prompt where one is needed.
  virtual util::Status install_from_app(const std::filesystem::path& exe, const std::filesystem::path& data_dir) = 0;
  virtual util::Status uninstall_from_app(const std::filesystem::path& exe, const std::filesystem::path& data_dir) = 0;
};

// Where the reconciliation's process scan and daemon wake-up run (inline when empty), and whether the
// daemon log follower gets a thread of its own (false: the caller drives it, as tests do).
struct KernelHooks {
  std::function<void(std::function<void()>)> background;
  bool follower_thread = true;
};
// The tags of a "version" output's "Tags:" line (comma separated); nothing without such a line.
std::optional<std::set<std::string>> parse_build_tags(std::string_view version_output);

class KernelManager {
 public:
  // A kernel that does not end within stop_grace after SIGTERM is killed.
  explicit KernelManager(const AppServices& services, std::chrono::milliseconds stop_grace = std::chrono::milliseconds(3000),
                         KernelHooks hooks = {});
  ~KernelManager();
  KernelManager(const KernelManager&) = delete;
  KernelManager& operator=(const KernelManager&) = delete;

  // The application data folder; empty: the daemon is never used.
  std::filesystem::path data_dir;

  // Process control.
  // The running configuration shares `config` instead of holding a copy of it. `text`, when given,
  // is kernel_file_text(config), made already.
  util::Result<ProcessStatus> start_kernel(const util::JsonValue& config,
                                           std::optional<std::string_view> text = std::nullopt);
  util::Result<ProcessStatus> start_via_daemon(const util::JsonValue& config);
  util::Result<ProcessStatus> stop_kernel();
  util::Result<ProcessStatus> restart_kernel(std::optional<util::Json> config);
  ProcessStatus process_status();
  std::optional<util::Json> current_config();
  // The same configuration shared, not copied: for reads that look at a few members of it.
  std::optional<util::JsonValue> running_config();
  // The tags of the running configuration's groups, walked once per configuration: its 25,000
  // outbounds are not looked through again at every poll of the groups.
  std::vector<std::string> running_group_tags();
  // Lets go of the last configuration once no kernel runs (a disconnect): at 25,000 nodes it is
  // hundreds of MB. A kernel still running keeps it.
  void forget_stopped_config();
  bool config_equals(const util::Json& doc);
  // The running kernel took `config`'s changes live (a selector's member picked through its API):
  // it becomes the configuration on record and in the kernel's file, with no restart.
  util::Status adopt_running_config(const util::Json& config);
  // Kernels of ours left running (our executable, our uid and a configuration of this data folder,
  // not the child we hold); they are killed and their ids returned.
  // also_keep: a kernel the kernel service reports as its own.
  std::vector<int> kill_leftovers(std::optional<int> also_keep = std::nullopt);
  // True while a kernel process of ours runs (our child or a leftover of this folder's earlier run).
  bool any_own_kernel_running();

  // Whether traffic is held for a TUN kernel this program runs itself: from its start until a stop,
  // whatever becomes of the kernel, nothing but the kernel's own marked sockets leaves by the plain
  // interface (the daemon's hold, for the daemon's kernel).
  bool own_hold() const { return own_hold_.load(); }
  // At start-up, with no kernel of ours running and none of the daemon wanted: takes away a hold that
  // a killed run of this program left; true when there was one.
  bool release_stale_hold();
  // Takes this program's own hold away (a start that did not come up); nothing when there is none.
  void release_own_hold();

  // A kernel held by the daemon: taken over when one runs there (at start-up, in reconciliation).
  bool adopt_daemon_kernel();
  // The watchdog's question while connected: has the kernel gone (own child or daemon-held)?
  bool kernel_exited();
  // The watchdog's call while not connected: adopts a wanted daemon kernel, stops an unwanted one,
  // and at most every 20 s has stray kernels stopped or the daemon woken.
  bool reconcile_daemon_kernel();
  // Mirrors the daemon's log into the ring while the kernel is daemon-held (one follower at a time).
  void start_log_follower();
  // One step of the follower: false when it is to end.
  bool follow_logs_pass();
  std::optional<std::uint32_t> daemon_pid() { return daemon_pid_.copy(); }
  // What the daemon said of its kernel at the last status read, while it holds the kernel.
  std::optional<Daemon::Status> daemon_health() { return daemon_health_.copy(); }

  // The log ring: the newest 1,000 entries, oldest first.
  void push_log_entry(LogEntry e);
  void push_log(std::string level, std::string message);
  std::vector<LogEntry> log_snapshot();
  void clear_logs();

  // One line of kernel output: its level, the inspection when on, then the log ring.
  std::string parse_blocked_event(std::string_view line, std::string_view default_level);
  void record_blocked_event(std::string target, std::string rule, std::string network);
  std::vector<BlockedEvent> blocked_events();
  std::uint64_t blocked_count_today();
  void set_block_inspect(bool enabled);
  bool block_inspect() const { return block_inspect_.load(); }

  // The kernel binary's build tags ("Tags:" of its "version"), read once per binary (its path, size and
  // change time); nothing when it cannot be run or says none.
  std::optional<std::set<std::string>> build_tags();

  const std::filesystem::path& kernel_path() const { return services_.kernel_path; }
  platform::ProcessRunner& runner() const { return *services_.runner; }
  // The last word of the first line of "<kernel> version", with a time-out; "unknown" when that
  // fails, nothing when there is no kernel executable.
  std::optional<std::string> version_text() const;
  platform::ProcessTable& process_table() const { return *services_.processes; }
  bool is_elevated() const { return services_.is_elevated(); }
  util::Sleeper& sleeper() const { return *services_.sleeper; }
  Daemon& daemon() const { return *services_.daemon; }

  static constexpr std::size_t kLogCapacity = 1000;
  static constexpr std::size_t kBlockedCapacity = 500;

 private:
  struct PendingConnection {
    std::string target;
    std::string network;
    std::chrono::system_clock::time_point seen_at;
  };
  struct BlockedDay {
    std::string day;
    std::uint64_t count = 0;
  };
  void on_output_line(std::string_view line, std::string_view default_level);
  // The hold for a kernel of our own about to start with `config`: in place under TUN (refused when
  // it cannot be), taken away otherwise.
  util::Status set_own_hold(const util::Json& config);
  util::Result<ProcessStatus> stop_kernel(bool keep_hold);
  util::Result<ProcessStatus> start_locked_steps(const util::JsonValue& config, std::optional<std::string_view> text);
  std::chrono::system_clock::time_point now() const;
  // The kernel's files go once no kernel of ours runs: they hold every credential of the configuration.
  void forget_config_files();

  struct Services {
    std::shared_ptr<platform::ProcessRunner> runner;
    std::shared_ptr<platform::ProcessTable> processes;
    std::shared_ptr<Daemon> daemon;
    std::shared_ptr<util::Sleeper> sleeper;
    std::shared_ptr<const util::Clock> clock;
    std::function<bool()> is_elevated;
    std::shared_ptr<platform::RouteTable> routes;
    std::filesystem::path kernel_path;
    std::chrono::milliseconds stop_grace;
    std::function<void(std::function<void()>)> background;
    bool follower_thread = true;
  };
  Services services_;
  util::Guarded<std::shared_ptr<platform::ChildProcess>> process_{"process"};
  util::Guarded<std::optional<std::filesystem::path>> config_path_{"config"};
  util::Guarded<std::optional<util::JsonValue>> config_{"config"};
  // Counts the changes of config_ (see hold_config); the group tags are kept for one count.
  std::atomic<std::uint64_t> config_serial_{0};
  struct GroupTags {
    std::uint64_t of = 0;
    std::optional<std::vector<std::string>> tags;
  };
  util::Guarded<GroupTags> group_tags_{"group_tags"};
  void hold_config(std::optional<util::JsonValue> config);
  util::Guarded<std::deque<LogEntry>> logs_{"logs"};
  std::atomic<bool> block_inspect_{false};
  util::Guarded<std::deque<BlockedEvent>> blocked_events_{"blocked_events"};
  util::Guarded<std::map<std::string, PendingConnection>> pending_connections_{"pending_connections"};
  util::Guarded<BlockedDay> blocked_day_{"blocked_day"};
  std::atomic<std::uint64_t> status_failures_{0};
  std::atomic<std::uint64_t> not_running_count_{0};
  util::Guarded<std::optional<std::uint32_t>> daemon_pid_{"daemon_pid"};
  util::Guarded<std::optional<Daemon::Status>> daemon_health_{"daemon_health"};
  std::atomic<bool> daemon_held_{false};
  std::atomic<bool> own_hold_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> log_follower_running_{false};
  std::atomic<bool> follower_stop_{false};
  std::atomic<std::uint64_t> follow_after_{0};
  std::mutex follower_m_;
  std::condition_variable follower_cv_;
  std::thread follower_;
  util::Guarded<std::optional<std::chrono::system_clock::time_point>> wake_{"wake"};
  void run_background(std::function<void()> job);
  bool own_kernel_process_exists();
  struct PreparedFile {
    std::string text;  // what the file holds, compared whole with the text a start writes
  };
  util::Guarded<std::optional<PreparedFile>> prepared_{"prepared"};
  struct TagsRead {
    std::string binary;  // path, size and change time
    std::optional<std::set<std::string>> tags;
  };
  util::Guarded<std::optional<TagsRead>> build_tags_{"build_tags"};
};

// Up to five messages of "warn" and "error" entries, newest first.
std::vector<std::string> recent_problems(const std::vector<LogEntry>& entries);
// The level word before the first "[" of a kernel line: "info", "warn", "error", "debug" or none.
std::optional<std::string> parse_log_level(std::string_view line);
// The kernel's connection id of a line ("LEVEL[0000] [1234 5ms] ..."), or none.
std::optional<std::string> connection_id(std::string_view line);
// Removes "source", "index", "pattern", "hits" and "id" from each top-level route rule.
util::Json sanitize_config(util::Json doc);
// The kernel's file of a configuration: sanitize_config's result, pretty-printed.
std::string kernel_file_text(const util::Json& config);
// Through the one store-file write (a unique temporary beside target, renamed over it).
util::Status write_config_file(const std::filesystem::path& target,
                               std::string_view text);
// Some element is an object whose "type" is exactly "tun".
bool has_tun_inbound(const util::Json& inbounds);
// A config whose "inbounds" is an array with a tun inbound.
bool config_has_tun(const util::Json& config);
// The interface a configuration's tun inbound makes: its "interface_name", else the one the kernel's
// log says it started at; none without a tun inbound or a name.
std::optional<std::string> tun_interface(const util::Json& config, const std::vector<LogEntry>& log);
// The group outbound tags of a configuration, in order.
std::vector<std::string> group_tags(const util::Json& config);
// Image path of a running process compared with our kernel's path: same file, " (deleted)" allowed.
bool is_own_kernel_image(const std::filesystem::path& kernel, const std::string& image);
// The same test for many images (a whole process table): the kernel's path is resolved once.
class OwnKernelImage {
 public:
  explicit OwnKernelImage(const std::filesystem::path& kernel);
  bool matches(const std::string& image) const;

 private:
  std::filesystem::path want_;
};
// Whether a kernel's command line (argument 0 first) runs a configuration file of `data_dir`'s
// runtime folder: "-c"/"--config" (a relative one against "-D"/"--directory"). Another data folder's
// kernel, or one whose files cannot be told, is not this folder's.
bool runs_for_folder(const std::vector<std::string>& args, const std::filesystem::path& data_dir);

}  // namespace zephlin::kernel_manager

namespace zephlin::kernel_manager {
// Deletes "kernel.desired" and "kernel.pid" of the runtime folder; failures are ignored.
void clear_kernel_markers(const std::filesystem::path& data_dir);
bool kernel_desired_exists(const std::filesystem::path& data_dir);
}  // namespace zephlin::kernel_manager

namespace zephlin::kernel_manager {
// Drops ESC "[" ... letter sequences and lone ESC characters.
std::string strip_ansi(std::string_view text);
}  // namespace zephlin::kernel_manager
