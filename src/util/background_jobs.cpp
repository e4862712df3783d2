/*
 * Runs each job on its own thread, held in a list slot until it can be joined. A job ends by
 * marking its slot done under the mutex; start and wait_idle later collect such slots and join
 * their threads.
 */
#include "util/background_jobs.hpp"

namespace zephlin::util {

BackgroundJobs::~BackgroundJobs() { stop(); }

void BackgroundJobs::reap_locked(std::list<Slot>& finished) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), slots_, it);
    it = next;
  }
}

void BackgroundJobs::start(std::function<void()> job) {
  std::list<Slot> finished;
  {
    std::lock_guard l(m_);
    if (stopped_) return;
    reap_locked(finished);
    slots_.emplace_back();
    Slot* slot = &slots_.back();
    ++running_;
    // List nodes keep their address while others are spliced out, so the slot pointer stays valid.
    // The lock held here keeps the job from marking itself done before its thread is stored.
    slot->thread = std::thread([this, slot, job = std::move(job)] {
      try {
        job();
      } catch (...) {
      }
      std::lock_guard done(m_);
      slot->done = true;
      --running_;
      cv_.notify_all();
    });
  }
  // Finished threads are joined outside the lock; each has already left its job.
  for (auto& s : finished) s.thread.join();
}

void BackgroundJobs::wait_idle() {
  std::list<Slot> finished;
  {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return running_ == 0; });
    reap_locked(finished);
  }
  for (auto& s : finished) s.thread.join();
}

void BackgroundJobs::stop() {
  {
    std::lock_guard l(m_);
    // Set before waiting, so no new job can start once the count reaches zero.
    stopped_ = true;
  }
  wait_idle();
}

std::size_t BackgroundJobs::running() {
  std::lock_guard l(m_);
  return running_;
}

}  // namespace zephlin::util
