#include "util/executor.hpp"

#include <stdexcept>

#include "util/threads.hpp"

namespace zephlin::util {

Executor::Executor(std::size_t workers, std::size_t max_blocking) {
  tasks_.max = workers == 0 ? 1 : workers;
  blocking_.max = max_blocking == 0 ? 1 : max_blocking;
}

Executor::~Executor() { shutdown(); }

void Executor::run(Pool& p) {
  std::unique_lock<std::mutex> l(p.m);
  for (;;) {
    ++p.idle;
    p.cv.wait(l, [&] { return p.stopping || !p.queue.empty(); });
    --p.idle;
    if (p.queue.empty()) return;  // stopping and drained
    auto job = std::move(p.queue.front());
    p.queue.pop_front();
    ++p.busy;
    l.unlock();
    try {
      job();
    } catch (...) {
      // Jobs answer their own failures; nothing may take a worker down.
    }
    l.lock();
    --p.busy;
    p.idle_cv.notify_all();
  }
}

void Executor::submit(Pool& p, std::function<void()> job, bool grow) {
  std::lock_guard<std::mutex> l(p.m);
  if (p.stopping) return;
  p.queue.push_back(std::move(job));
  bool need_thread = p.threads.size() < p.max && (grow ? p.idle < p.queue.size() : p.threads.empty() || p.idle == 0);
  if (need_thread) {
    auto t = start_thread("executor", [this, &p] { run(p); });
    if (t.ok()) {
      p.threads.push_back(std::move(*t));
    } else if (p.threads.empty()) {
      // Nobody would ever run the job: the caller hears of it, as it did before.
      p.queue.pop_back();
      throw std::runtime_error(t.error());
    }
    // Otherwise the threads already running take the job in turn.
  }
  p.cv.notify_one();
}

void Executor::spawn(std::function<void()> job) { submit(tasks_, std::move(job), false); }
void Executor::spawn_blocking(std::function<void()> job) { submit(blocking_, std::move(job), true); }

void Executor::shutdown() {
  for (Pool* p : {&tasks_, &blocking_}) {
    std::vector<std::thread> threads;
    {
      std::unique_lock<std::mutex> l(p->m);
      p->idle_cv.wait(l, [&] { return p->queue.empty() && p->busy == 0; });
      p->stopping = true;
      threads.swap(p->threads);
      p->cv.notify_all();
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
}

}  // namespace zephlin::util
