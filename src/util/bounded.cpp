#include "util/bounded.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "util/threads.hpp"

namespace zephlin::util {

void for_each_bounded(std::size_t count, std::size_t at_once, const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) each(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(std::max<std::size_t>(at_once, 1), count);
  for (std::size_t k = 1; k < wanted; ++k) {
    auto t = start_thread("bounded helper", work);
    // Under load the system may refuse a thread: the ones running take its share.
    if (!t.ok()) break;
    helpers.push_back(std::move(*t));
  }
  work();
  for (auto& t : helpers) t.join();
}

}  // namespace zephlin::util
