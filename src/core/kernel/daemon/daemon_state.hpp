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
  // At daemon start: take over a kernel of ours that an earlier daemon left running.
  void adopt_orphan();

 private:
  util::Result<std::uint32_t> start_locked(const util::Json& config);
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
};

}  // namespace zephlin::daemon
