#pragma once
// The daemon's state and its kernel: started for the desktop program, reused, replaced, stopped, adopted
// after a restart of the daemon, and the daemon's own log ring that "/logs" serves.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class RouteTable;
class ChildProcess;
class HttpClient;
class ProcessRunner;
class ProcessTable;
}  // namespace zephlin::platform
namespace zephlin::util {
class Clock;
class Sleeper;
}  // namespace zephlin::util

namespace zephlin::daemon {

struct HostServices {
  std::shared_ptr<platform::ProcessRunner> runner;
  std::shared_ptr<platform::ProcessTable> processes;
  std::shared_ptr<platform::HttpClient> http;
  const util::Clock* clock = nullptr;
  util::Sleeper* sleeper = nullptr;
  // The kernel executable; only ever the one inside the daemon's own install folder.
  std::filesystem::path kernel;
  // Added to the kernel's environment (tests choose the kernel double's fault with it).
  std::map<std::string, std::string> kernel_env;
  // How long a kernel has after SIGTERM before it is killed.
  std::chrono::milliseconds stop_wait{5000};
  std::chrono::milliseconds api_timeout{1500};
  // How long a start waits for the kernel to show it stays up (its API answers) before it is
  // reported started.
  std::chrono::milliseconds start_wait{8000};
  // The policy rules a killed kernel's TUN inbound leaves are taken away before the next start and
  // after a stop; none given, nothing is touched.
  std::shared_ptr<platform::RouteTable> routes;
};

struct DaemonLogEntry {
  std::uint64_t seq = 0;
  std::string level;
  std::string message;
  std::string at;
};

struct KernelStatus {
  bool running = false;
  std::uint32_t pid = 0;
};

// What the daemon knows of the kernel it is asked to keep: "stopped" (nothing wanted), "running",
// "restarting" (wanted, down, being brought back) or "failed" (wanted, and the last restarts did
// not stay up), with the reason of the last failure.
struct KernelHealth {
  std::string state = "stopped";
  std::string error;
};

enum class ApiAlive { alive, dead, unknown };

// The kernel under <exe dir>/vendor/sing-box, nowhere else: the daemon holds network privileges and
// must not start a program named by an environment variable or the current folder.
std::filesystem::path kernel_binary(const std::filesystem::path& own_exe);

class DaemonState {
 public:
  static constexpr std::size_t kLogCapacity = 1000;

  DaemonState(HostServices services, std::filesystem::path data_dir);
  ~DaemonState();
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const HostServices& services() const { return services_; }

  void log(std::string level, std::string message);
  // The entries after `after`, oldest first, and the newest sequence number given so far.
  std::pair<std::vector<DaemonLogEntry>, std::uint64_t> logs_after(std::uint64_t after);

  KernelStatus kernel_status();
  std::optional<double> process_memory_mb(std::uint32_t pid);
  // "/start": reuses a kernel that runs this configuration and answers, adopts a matching orphan of
  // ours, or launches a new one.
  util::Result<std::uint32_t> start_kernel(const util::Json& config);
  // The watchdog's restart: the same start, made only while "kernel.desired" still exists once the
  // spawn lock is held, so a "/stop" that came in between is not undone. Nothing when it is gone.
  std::optional<util::Result<std::uint32_t>> restart_if_desired(const util::Json& config);
  // "/stop" and "/shutdown": stop, forget that a kernel is wanted, end leftovers of ours.
  void stop_all();
  // The watchdog's stop of a hung kernel; "kernel.desired" stays.
  void stop_hung();
  ApiAlive kernel_api_alive();
  // At daemon start: with a kernel wanted, keep the hold and take over the kernel an earlier daemon
  // left running; with nothing wanted, end the kernel it left and take every rule of ours away.
  void adopt_orphan();
  // The watchdog's stop of a kernel nobody wants any more ("kernel.desired" removed by a disconnect
  // that could not reach the daemon): it ends and the hold goes. Nothing when it is wanted again.
  void stop_if_undesired();
  // Takes in what the kernel wrote to its log file since the last call.
  void follow_kernel_log();
  KernelHealth health();
  void set_health(std::string state, std::string error = {});
  // The TUN connection's state read from the system: the hold in place, and the kernel's device,
  // rules and default route carrying traffic. Nothing without a TUN configuration.
  struct Tun {
    bool held = false;
    bool carrying = false;
  };
  std::optional<Tun> tun_state();

 private:
  // `keep_on_failure`: a watchdog restart; a start that does not stay up leaves the kernel wanted
  // and the hold in place. Otherwise such a start is undone: nothing wanted, no hold.
  util::Result<std::uint32_t> start_locked(const util::Json& config, bool keep_on_failure);
  // Waits until the kernel just launched answers on its API (or has run start_wait without one);
  // its exit before that is the error, named by the last error line it wrote.
  util::Status await_up();
  // The hold for a TUN configuration, none otherwise; false when a wanted hold could not be set.
  bool set_hold(bool tun);
  // Writes one of the daemon's small marker files (the pid, the wanted mark); a failure is logged:
  // the kernel runs all the same, only a restart of the daemon finds less.
  void write_marker(const std::filesystem::path& path, const std::string& text);
  void release_all_rules();
  // Callers hold the spawn lock.
  void stop_kernel(bool remove_desired);
  void remove_stale_tun_rules();
  std::vector<int> kill_leftovers();
  // A process that runs our kernel executable under our uid.
  bool is_our_kernel(std::uint32_t pid);
  std::optional<std::uint32_t> find_orphan();
  bool end_verified(std::uint32_t pid);
  std::filesystem::path runtime() const;

  HostServices services_;
  std::filesystem::path data_dir_;
  struct Ring {
    std::deque<DaemonLogEntry> lines;
    std::uint64_t seq = 0;
  };
  util::Guarded<std::shared_ptr<platform::ChildProcess>> child_{"child"};
  util::Guarded<std::optional<std::uint32_t>> adopted_{"adopted"};
  util::Guarded<Ring> logs_{"logs"};
  util::Guarded<bool> spawn_{"spawn lock"};
  util::Guarded<KernelHealth> health_{"health"};
  struct LogFollow {
    bool positioned = false;  // false: start at the file's end (lines an earlier daemon took in)
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
    std::string partial;
    std::string last_error;  // the newest error line since the last launch
  };
  util::Guarded<LogFollow> follow_{"log follow"};
};

}  // namespace zephlin::daemon
