#include "util/parallel.hpp"

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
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

// A helper thread for one part. On Linux its stack is 2 MB rather than the 8 MB of the default: the
// C library keeps up to 40 MB of the stacks of ended threads for the next ones, which then hold a
// call's helpers in full, so they start without mapping a stack afresh. Mapping one waits for the
// process's memory map, which a thread faulting in a large block holds for a while.
class Helper {
 public:
  explicit Helper(std::function<void()> run) : run_(std::move(run)) {
#ifdef __linux__
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category());
    pthread_attr_setstacksize(&attr, std::size_t{2} << 20);
    const int rc = pthread_create(&thread_, &attr, &Helper::start, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
#else
    thread_ = std::thread(run_);
#endif
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  void join() {
#ifdef __linux__
    pthread_join(thread_, nullptr);
#else
    thread_.join();
#endif
  }

 private:
#ifdef __linux__
  static void* start(void* self) {
    static_cast<Helper*>(self)->run_();
    return nullptr;
  }
  pthread_t thread_{};
#else
  std::thread thread_;
#endif
  std::function<void()> run_;
};

}  // namespace

unsigned part_count(std::size_t items, std::size_t min_items) {
  static const unsigned cores = usable_cores();
  const std::size_t worth = min_items == 0 ? items : items / min_items;
  return static_cast<unsigned>(std::clamp<std::size_t>(worth, 1, std::min(8u, cores)));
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
  std::vector<std::unique_ptr<Helper>> helpers;
  helpers.reserve(parts - 1);
  std::vector<unsigned> inline_parts;
  for (unsigned k = 1; k < parts; ++k) {
    try {
      helpers.push_back(std::make_unique<Helper>([&guarded, k] { guarded(k); }));
    } catch (const std::system_error&) {
      inline_parts.push_back(k);  // no thread to be had: this one runs the part
    }
  }
  guarded(0);
  for (unsigned k : inline_parts) guarded(k);
  for (auto& h : helpers) h->join();
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

void run_chunks(std::size_t chunks, unsigned parts, const std::function<void(std::size_t)>& chunk) {
  std::vector<std::exception_ptr> failed(chunks);
  std::atomic<std::size_t> next{0};
  run_parts(static_cast<unsigned>(std::clamp<std::size_t>(chunks, 1, std::max(1u, parts))), [&](unsigned) {
    for (std::size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      try {
        chunk(c);
      } catch (...) {
        failed[c] = std::current_exception();
      }
    }
  });
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

void run_both(const std::function<void()>& here, const std::function<void()>& there) {
  run_parts(2, [&](unsigned k) { k == 0 ? here() : there(); });
}

}  // namespace zephlin::util
