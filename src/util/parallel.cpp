#include "util/parallel.hpp"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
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
  std::vector<std::thread> helpers;
  helpers.reserve(parts - 1);
  std::vector<unsigned> inline_parts;
  for (unsigned k = 1; k < parts; ++k) {
    try {
      helpers.emplace_back(guarded, k);
    } catch (const std::system_error&) {
      inline_parts.push_back(k);  // no thread to be had: this one runs the part
    }
  }
  guarded(0);
  for (unsigned k : inline_parts) guarded(k);
  for (auto& h : helpers) h.join();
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
