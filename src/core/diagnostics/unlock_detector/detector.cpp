/*
 * Runs one unlock detection at a time over a list of nodes. start_job resets the job record and
 * launches a job thread, which starts the workers, joins them and closes the record. The workers
 * draw positions from a common cursor, append a row per node to the shared results, then copy
 * those results into the record and emit a progress event. stopping_ ends the workers between
 * nodes and also reaches the running probes as their cancel flag.
 */
#include "core/diagnostics/unlock_detector/detector.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "core/diagnostics/unlock_detector/services.hpp"
#include "core/state/services/app_handle.hpp"
#include "util/threads.hpp"
#include "util/time_util.hpp"

namespace zephlin::unlock_detector {

// The state of one job, held by shared_ptr so that the job thread and its workers see the same
// cursor and results. Each start makes a fresh one, so rows of an earlier job cannot mix with a
// later one.
struct UnlockDetector::Shared {
  explicit Shared(std::vector<ProxyNode> n) : nodes("unlock_nodes", std::move(n)) {}
  util::Guarded<std::vector<ProxyNode>> nodes;
  util::Guarded<std::size_t> cursor{"unlock_cursor", 0};
  util::Guarded<std::vector<UnlockNodeResult>> results{"unlock_results"};
};

UnlockNodeResult failure_row(const ProxyNode& node) {
  UnlockNodeResult row{node.id, node.name, node.server, node.port, std::nullopt, std::nullopt, {}};
  for (const auto& s : service_table()) row.services[s.name] = kFailed;
  return row;
}

UnlockDetector::UnlockDetector(std::shared_ptr<const util::Clock> clock)
    : start_thread([](std::function<void()> f) { return util::start_thread("unlock detection", std::move(f)); }),
      probe(probe_node),
      clock_(std::move(clock)) {}

UnlockDetector::~UnlockDetector() {
  // Must come before the wait. Otherwise the workers would go on taking nodes and the destructor
  // would sit through the whole job.
  stopping_ = true;
  wait();
}

void UnlockDetector::wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(threads_m_);
    // The handles are moved out so that the joins run without holding threads_m_.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::uint64_t UnlockDetector::now_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
  // A time before 1970 is negative and would turn into a huge unsigned value, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

UnlockJob UnlockDetector::job_status() {
  auto l = job_.lock();
  return l->value_or(UnlockJob{});
}

void UnlockDetector::report_error(const std::string& message) {
  auto l = job_.lock();
  if (*l) (*l)->error = message;
}

bool UnlockDetector::start_job(AppHandle* app, std::vector<ProxyNode> nodes, ProbeEnv env) {
  {
    auto l = job_.lock();
    // The check and the new record share one lock, so two callers at once cannot both start a job.
    if (*l && (*l)->running) return false;
    UnlockJob job;
    job.running = true;
    job.total = nodes.size();
    job.startedAt = now_ms();
    *l = std::move(job);
  }
  // A job that has ended leaves its thread to be joined here.
  {
    std::vector<std::thread> old;
    {
      std::lock_guard<std::mutex> g(threads_m_);
      old.swap(threads_);
    }
    for (auto& t : old)
      if (t.joinable()) t.join();
  }
  env.report_error = [this](const std::string& m) { report_error(m); };
  env.cancel = &stopping_;
  auto shared = std::make_shared<Shared>(std::move(nodes));
  // The lambda owns copies of shared and env, which therefore outlive this call. The bare this
  // stays valid because the destructor joins the thread.
  auto t = start_thread([this, app, shared, env] { run_job(app, shared, env); });
  if (!t.ok()) {
    // Without its thread the job would stay "running" for good and block every later start.
    report_error("启动检测线程失败: " + t.error());
    // The cursor is still 0, so finish gives every node a failure row and clears running. The
    // result is true because the record did restart.
    finish(app, *shared);
    return true;
  }
  std::lock_guard<std::mutex> g(threads_m_);
  threads_.push_back(std::move(*t));
  return true;
}

void UnlockDetector::publish(Shared& shared) {
  auto l = job_.lock();
  if (!*l) return;
  // Copied while the job's lock is held. With the copy taken earlier, a slow worker could
  // overwrite a longer list with an older, shorter one.
  auto rows = shared.results.copy();
  (*l)->done = rows.size();
  (*l)->results = std::move(rows);
}

void UnlockDetector::worker_main(AppHandle* app, Shared& shared, const ProbeEnv& env) {
  while (!stopping_) {
    std::size_t position = 0;
    {
      // Reading and advancing under one lock gives each position to a single worker. With 3 nodes,
      // positions 0, 1 and 2 go out and the next caller sees 3 >= 3 and returns.
      auto cursor = shared.cursor.lock();
      const std::size_t size = shared.nodes.lock()->size();
      if (*cursor >= size) return;
      position = (*cursor)++;
    }
    const ProxyNode node = shared.nodes.lock()->at(position);
    UnlockNodeResult row;
    // An exception that leaves a thread's function ends the program, so it becomes a failure row
    // and the worker goes on.
    try {
      row = probe(node, env);
    } catch (const std::exception& e) {
      report_error(std::string("检测异常: ") + e.what());
      row = failure_row(node);
    }
    shared.results.lock()->push_back(std::move(row));
    publish(shared);
    if (app) app->emit(kProgressEvent, to_json(job_status()));
  }
}

void UnlockDetector::finish(AppHandle* app, Shared& shared) {
  // Nodes no worker took (none could be started) still get their row.
  {
    auto cursor = shared.cursor.lock();
    auto nodes = shared.nodes.lock();
    auto results = shared.results.lock();
    // Stopped after position 4 of 8 nodes was taken, the cursor stands at 5 and nodes 5 to 7 get
    // failure rows, which leaves one row per node.
    for (; *cursor < nodes->size(); ++*cursor) results->push_back(failure_row((*nodes)[*cursor]));
  }
  {
    auto l = job_.lock();
    if (*l) {
      (*l)->running = false;
      (*l)->done = (*l)->total;
      (*l)->finishedAt = now_ms();
      (*l)->results = shared.results.copy();
    }
  }
  if (app) app->emit(kFinishedEvent, to_json(job_status()));
}

void UnlockDetector::run_job(AppHandle* app, std::shared_ptr<Shared> shared, const ProbeEnv& env) {
  // 3 nodes get 3 workers and 40 get 5. With none the loop is skipped and finish closes the job at
  // once.
  const std::size_t n = std::min(shared->nodes.lock()->size(), kMaxWorkers);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < n; ++i) {
    // env is captured by reference, which holds because every worker is joined before run_job
    // returns.
    auto w = start_thread([this, app, shared, &env] { worker_main(app, *shared, env); });
    // The workers already started take over the remaining nodes, so a failure here only makes the
    // job slower unless it hits the first one.
    if (!w.ok()) {
      report_error("启动检测线程失败: " + w.error());
      break;
    }
    workers.push_back(std::move(*w));
  }
  for (auto& w : workers) w.join();
  finish(app, *shared);
}

}  // namespace zephlin::unlock_detector
