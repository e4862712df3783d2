/*
 * Runs for_each_bounded over a table of counts and limits, including no work, more slots than work
 * and a limit of 0, while counters record the calls.
 */
#include "util/bounded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zephlin::util {
namespace {

// Every index is done exactly once, never more at a time than asked (0 counts as 1).
TEST(ForEachBounded, EachIndexOnceAndNoMoreAtOnceThanAsked) {
  struct Case {
    std::size_t count, at_once, most_expected;
  };
  for (const Case c : {Case{0, 8, 0}, Case{1, 8, 1}, Case{100, 8, 8}, Case{5, 64, 5}, Case{20, 0, 1}, Case{20, 1, 1}}) {
    std::vector<std::atomic<int>> done(c.count);
    std::atomic<std::size_t> running{0}, most{0};
    for_each_bounded(c.count, c.at_once, [&](std::size_t i) {
      const std::size_t now = ++running;
      // Raises most to now unless another thread has set it higher; a failed exchange reloads m,
      // so the test is repeated against the newer value.
      std::size_t m = most;
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      // Keeps calls overlapping long enough for an excess to show in most.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++done[i];
      --running;
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(done[i], 1) << c.count << "/" << c.at_once << " index " << i;
    EXPECT_LE(most, c.most_expected) << c.count << "/" << c.at_once;
    if (c.count > 0) {
      EXPECT_GE(most, 1u);
    }
  }
}

}  // namespace
}  // namespace zephlin::util
