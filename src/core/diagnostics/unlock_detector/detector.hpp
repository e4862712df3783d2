#pragma once
// The one unlock detection of the process: its job record, the job thread and up to five workers that
// take the job's nodes one at a time.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/diagnostics/unlock_detector/probe.hpp"
#include "core/diagnostics/unlock_detector/unlock_job.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppHandle;
}
namespace zephlin::util {
class Clock;
}

namespace zephlin::unlock_detector {

inline constexpr std::size_t kMaxWorkers = 5;
inline constexpr const char* kProgressEvent = "zephlin://unlock-progress";
inline constexpr const char* kFinishedEvent = "zephlin://unlock-finished";

class UnlockDetector {
 public:
  explicit UnlockDetector(std::shared_ptr<const util::Clock> clock);
  // Stops a running job (its remaining nodes get failure rows) and waits for its threads.
  ~UnlockDetector();
  UnlockDetector(const UnlockDetector&) = delete;
  UnlockDetector& operator=(const UnlockDetector&) = delete;

  // A copy of the record; the empty record before any job.
  UnlockJob job_status();
  // False while a job runs (that job is left alone). Otherwise the record restarts for these nodes and
  // the job thread is started; events go to app (may be null).
  bool start_job(AppHandle* app, std::vector<ProxyNode> nodes, ProbeEnv env);
  // Under the record's lock: the job's error, when a record exists.
  void report_error(const std::string& message);
  // Blocks until no job thread is left (tests and shutdown).
  void wait();

  // Starts a thread, or says why it could not. Tests replace it.
  std::function<util::Result<std::thread>(std::function<void()>)> start_thread;
  // One node's test; tests replace it.
  std::function<UnlockNodeResult(const ProxyNode&, const ProbeEnv&)> probe;

 private:
  struct Shared;
  void run_job(AppHandle* app, std::shared_ptr<Shared> shared, const ProbeEnv& env);
  void worker_main(AppHandle* app, Shared& shared, const ProbeEnv& env);
  void publish(Shared& shared);
  void finish(AppHandle* app, Shared& shared);
  std::uint64_t now_ms() const;

  std::shared_ptr<const util::Clock> clock_;
  std::atomic<bool> stopping_{false};
  util::Guarded<std::optional<UnlockJob>> job_{"unlock_job"};
  std::mutex threads_m_;
  std::vector<std::thread> threads_;
};

// The row of a node that could not be tested: "失败" for every service.
UnlockNodeResult failure_row(const ProxyNode& node);

}  // namespace zephlin::unlock_detector
