#pragma once
// Work done once, by whichever thread comes first; a thread that comes meanwhile waits for it. Held by
// objects made by the ten thousand (a node's raw): std::call_once makes a system call after every first
// run here (it wakes waiters it does not count), while an uncontended mutex makes none.
#include <atomic>
#include <mutex>

namespace zephlin::util {

class Once {
 public:
  // Runs work unless it has run; work that throws has not run, and the next call tries again.
  template <class F>
  void run(F&& work) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(m_);
    if (done_.load(std::memory_order_relaxed)) return;
    work();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex m_;
};

}  // namespace zephlin::util
