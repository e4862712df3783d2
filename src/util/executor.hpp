#pragma once
// Runs command tasks on a few worker threads and blocking work (process control, downloads, waiting)
// on a pool that grows as needed. An exception that escapes a job is handed to the job's own handler.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zephlin::util {

class Executor {
 public:
  explicit Executor(std::size_t workers = 4, std::size_t max_blocking = 64);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void spawn(std::function<void()> job);
  void spawn_blocking(std::function<void()> job);
  // Waits for every queued and running job, then stops the threads.
  void shutdown();

 private:
  struct Pool {
    std::mutex m;
    std::condition_variable cv, idle_cv;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0, busy = 0, max = 0;
    bool stopping = false;
  };
  void run(Pool& p);
  void submit(Pool& p, std::function<void()> job, bool grow);

  Pool tasks_;
  Pool blocking_;
};

}  // namespace zephlin::util
