#pragma once
// Work that outlives the call that started it (a rule-set refresh after an import): nobody waits for
// it but the owner, whose destruction waits for every job so none runs on a state that is gone.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zephlin::util {

class BackgroundJobs {
 public:
  BackgroundJobs() = default;
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Runs job on a thread of its own; an exception it throws is dropped. After stop() nothing starts.
  void start(std::function<void()> job);
  // Blocks until no job is running.
  void wait_idle();
  // Refuses new jobs and waits for the running ones.
  void stop();
  std::size_t running();

 private:
  struct Slot {
    std::thread thread;
    bool done = false;
  };
  void reap_locked(std::list<Slot>& finished);

  std::mutex m_;
  std::condition_variable cv_;
  std::list<Slot> slots_;
  std::size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace zephlin::util
