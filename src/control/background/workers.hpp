#pragma once
// The worker set: one thread per background loop, each sleeping its period first and then making
// one pass. The threads stop and are joined when the set goes, so none outlives the state it works on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::background {

struct WorkerSpec {
  std::string name;
  std::chrono::milliseconds first;   // before the first pass
  std::chrono::milliseconds period;  // after each pass
  // One pass; answers an extra pause before the next sleep (zero for none).
  std::function<std::chrono::milliseconds()> pass;
};

class WorkerSet {
 public:
  explicit WorkerSet(std::vector<WorkerSpec> specs);
  ~WorkerSet();
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  // Wakes every thread and waits for each to end its pass.
  void stop();
  std::size_t size() const { return threads_.size(); }
  // Why each loop that has no thread has none.
  const std::vector<std::string>& refused() const { return refused_; }

 private:
  // False when the set is stopping.
  bool wait(std::chrono::milliseconds d);
  void run(const WorkerSpec& spec);

  std::vector<WorkerSpec> specs_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::string> refused_;
};

// The ten loops of the program, in start order, with their periods.
std::vector<WorkerSpec> worker_table(AppState& state, AppHandle* app);
std::unique_ptr<WorkerSet> spawn_workers(AppState& state, AppHandle* app);

}  // namespace zephlin::background
