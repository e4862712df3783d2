/*
 * Runs a fixed table of background passes, each on a thread of its own, until the set is stopped.
 * worker_table ties the passes to the application state, spawn_workers hands the table to a
 * WorkerSet, and each thread then goes through run: wait, make a pass, wait again. The waits share
 * one mutex, condition variable and flag, so stop cuts short each sleep but lets a running pass
 * finish before its thread is joined.
 */
#include "control/background/workers.hpp"

#include <iostream>

#include "control/background/auto_update.hpp"
#include "control/background/exit_latency.hpp"
#include "control/background/quality_loops.hpp"
#include "control/background/scheduler.hpp"
#include "control/background/stat_loops.hpp"
#include "control/background/watchdog.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "util/guarded.hpp"
#include "util/threads.hpp"

namespace zephlin::background {
namespace {
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The closure owns the loop object, so what the object remembers lasts from pass to pass. It is
// held by shared_ptr because std::function needs a callable that can be copied.
template <class Loop>
std::function<milliseconds()> each(std::shared_ptr<Loop> loop) {
  return [loop] {
    loop->pass();
    return 0ms;
  };
}

}  // namespace

WorkerSet::WorkerSet(std::vector<WorkerSpec> specs) : specs_(std::move(specs)) {
  threads_.reserve(specs_.size());
  // A loop the system refuses a thread goes without; the others run (a throw here would end the
  // program on the threads already started).
  for (const auto& s : specs_) {
    // The thread keeps a reference into specs_, which must therefore not change until the threads
    // are joined.
    auto t = util::start_thread(s.name, [this, &s] { run(s); });
    if (t.ok()) threads_.push_back(std::move(*t));
    else refused_.push_back(t.error());
  }
}

WorkerSet::~WorkerSet() { stop(); }

void WorkerSet::stop() {
  {
    // Set under the mutex, or a thread between its test of the flag and its sleep would miss the
    // wake.
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The joinable test lets the destructor run this again after an explicit stop.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool WorkerSet::wait(milliseconds d) {
  std::unique_lock<std::mutex> g(m_);
  return !cv_.wait_for(g, d, [this] { return stopping_; });
}

void WorkerSet::run(const WorkerSpec& spec) {
  if (!wait(spec.first)) return;
  for (;;) {
    milliseconds extra{0};
    try {
      extra = spec.pass();
    } catch (const util::PoisonedLock& e) {
      // This loop's work ends here; the others go on.
      std::cerr << "[" << spec.name << "] " << e.what() << "\n";
      return;
    } catch (const std::exception& e) {
      // A failed pass leaves extra at zero, and the loop goes on.
      std::cerr << "[" << spec.name << "] " << e.what() << "\n";
    }
    // Counted from the end of the pass: a 5 s period after a 3 s pass gives a start every 8 s.
    if (!wait(spec.period + extra)) return;
  }
}

std::vector<WorkerSpec> worker_table(AppState& st, AppHandle* app) {
  std::vector<WorkerSpec> t;
  t.push_back({"traffic_sampler_loop", 1s, 1s, each(std::make_shared<TrafficSampler>(st))});
  t.push_back({"auto_update_loop", 60s, 60s, each(std::make_shared<AutoUpdater>(st, app))});
  t.push_back({"automation_scheduler_loop", 30s, 30s, each(std::make_shared<JobScheduler>(st, app))});
  t.push_back({"rule_hit_loop", 1s, 1s, each(std::make_shared<RuleHitCounter>(st))});
  t.push_back({"exit_latency_loop", 60s, 60s, each(std::make_shared<ExitLatencyMonitor>(st))});
  t.push_back({"daily_stats_loop", 3600s, 3600s, each(std::make_shared<DailyRollup>(st))});
  t.push_back({"strategy_engine_driver", 30s, 30s, [&st] {
                 strategy_engine_pass(st);
                 return 0ms;
               }});
  t.push_back({"quality_refresh_loop", 5s, 5s, [q = std::make_shared<QualityRefresh>(st)] { return q->pass(); }});
  t.push_back({"node_health_loop", 10s, 5s, each(std::make_shared<NodeHealth>(st))});
  t.push_back({"kernel_watchdog_loop", 2s, 2s, each(std::make_shared<KernelWatchdog>(st, app, st.sleeper()))});
  return t;
}

std::unique_ptr<WorkerSet> spawn_workers(AppState& state, AppHandle* app) {
  auto set = std::make_unique<WorkerSet>(worker_table(state, app));
  // Refused loops are logged only when there is a kernel manager to take the message.
  if (state.kernel)
    for (const std::string& why : set->refused()) state.kernel->push_log("error", why);
  return set;
}

}  // namespace zephlin::background
