#include "util/parallel.hpp"

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zephlin::util {

namespace {

// The cores this process may run on (a container or an affinity mask may allow fewer than the machine has).
unsigned usable_cores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Threads that outlive the parts they run. A new thread's allocations come from memory the system has
// to fault in afresh, and the parts of a long list allocate tens of MB; a helper that stays keeps its
// memory for the next parts. Every job gets a thread of its own at once, an idle helper or a new one,
// so parts run side by side and parts that run parts of their own never wait for each other.
class Helpers {
 public:
  // Starts each job on a thread of its own, all of them side by side: the idle helpers taken are
  // handed their jobs under one lock, so that none is handed two. Returns how many were started, in
  // order; the rest found no thread.
  std::size_t start(std::vector<std::function<void()>>& jobs) {
    std::size_t started = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      for (; started < jobs.size() && !idle_.empty(); ++started) {
        Idle* h = idle_.back();
        idle_.pop_back();
        h->job = std::move(jobs[started]);
        h->cv.notify_one();
      }
    }
    try {
      for (; started < jobs.size(); ++started)
        std::thread([this, first = std::move(jobs[started])]() mutable { serve(std::move(first)); }).detach();
    } catch (...) {
    }
    return started;
  }

 private:
  // A few stay for the next parts; the rest end once their job is done.
  static constexpr std::size_t kKept = 8;

  struct Idle {
    std::condition_variable cv;
    std::function<void()> job;  // handed over under the lock
  };

  void serve(std::function<void()> job) {
    Idle self;
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock<std::mutex> l(m_);
      if (idle_.size() >= kKept) return;
      idle_.push_back(&self);
      self.cv.wait(l, [&] { return static_cast<bool>(self.job); });
      job = std::move(self.job);
      self.job = nullptr;
    }
  }

  std::mutex m_;
  std::vector<Idle*> idle_;
};

// Never destroyed: helpers wait on it until the process ends. A forked child has none of the parent's
// helpers (and maybe a lock one of them held): it starts anew.
Helpers* current_helpers = nullptr;

Helpers& helpers() {
  static const bool once = [] {
    current_helpers = new Helpers;
#ifdef __linux__
    (void)pthread_atfork(nullptr, nullptr, [] { current_helpers = new Helpers; });
#endif
    return true;
  }();
  (void)once;
  return *current_helpers;
}

}  // namespace

unsigned part_count(std::size_t items, std::size_t min_items) {
  static const unsigned cores = usable_cores();
  const std::size_t worth = min_items == 0 ? items : items / min_items;
  return static_cast<unsigned>(std::clamp<std::size_t>(worth, 1, std::min(4u, cores)));
}

void run_parts(unsigned parts, const std::function<void(unsigned)>& part) {
  if (parts <= 1) {
    part(0);
    return;
  }
  std::vector<std::exception_ptr> failed(parts);
  auto guarded = [&](unsigned k) {
    try {
      part(k);
    } catch (...) {
      failed[k] = std::current_exception();
    }
  };
  // The last helper to finish tells the caller under the lock, so that the caller can only go on
  // (and drop these) once that helper is done with them.
  std::mutex m;
  std::condition_variable cv;
  unsigned running = 0;
  auto finished = [&] {
    std::lock_guard<std::mutex> g(m);
    if (--running == 0) cv.notify_one();
  };
  std::vector<std::function<void()>> jobs;
  for (unsigned k = 1; k < parts; ++k)
    jobs.emplace_back([&guarded, &finished, k] {
      guarded(k);
      finished();
    });
  running = parts - 1;
  const std::size_t started = helpers().start(jobs);
  std::vector<unsigned> inline_parts;  // no thread to be had: this one runs them
  for (std::size_t i = started; i < jobs.size(); ++i) {
    inline_parts.push_back(static_cast<unsigned>(i) + 1);
    finished();
  }
  guarded(0);
  for (unsigned k : inline_parts) guarded(k);
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return running == 0; });
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

void run_both(const std::function<void()>& here, const std::function<void()>& there) {
  run_parts(2, [&](unsigned k) { k == 0 ? here() : there(); });
}

}  // namespace zephlin::util
