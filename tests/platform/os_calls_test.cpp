#include "platform/os_calls.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/linux/proc_table.hpp"

namespace zephlin::platform {
namespace {

constexpr std::size_t kMB = 1024 * 1024;

// The process's own resident memory that no file backs, as the program reads it.
std::size_t anonymous_resident_bytes() { return ProcTable().private_bytes(::getpid()).value_or(0); }

// Small blocks filling `bytes`, written to so that they are resident, and one kept block after them so
// that freeing them cannot shrink the heap from its top by itself.
struct Freed {
  std::unique_ptr<char[]> kept;
  explicit Freed(std::size_t bytes) {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t n = 0; n < bytes; n += 512) {
      blocks.emplace_back(new char[512]);
      std::memset(blocks.back().get(), 1, 512);
    }
    kept.reset(new char[512]);
    std::memset(kept.get(), 1, 512);
  }
};

TEST(FreePagesReturn, GivesTheFreedPagesBackOnlyOnceTheSlackIsReached) {
  release_free_memory();
  FreePagesReturn pages(32 * kMB, [] { return ProcTable().private_bytes(::getpid()); });

  Freed little(4 * kMB);
  EXPECT_FALSE(pages.check()) << "4 MB freed is below the slack";

  Freed much(64 * kMB);
  const std::size_t before = anonymous_resident_bytes();
  ASSERT_GT(before, 0u);
  EXPECT_TRUE(pages.check());
  const std::size_t after = anonymous_resident_bytes();
  EXPECT_LT(after + 48 * kMB, before) << "resident " << before / kMB << " MB before, " << after / kMB << " MB after";

  // The mark is where the return left it: the same again is not given back twice.
  EXPECT_FALSE(pages.check());
}

// Left to itself the allocator would take the freed 26 MB block as the size from which to map blocks of
// their own, and keep every smaller one, freed, resident at the top of its heap.
TEST(AllocatorThresholds, ABlockFreedAfterALargerOneGoesBackToTheSystem) {
  fix_allocator_thresholds(1 << 20, 4 << 20);
  { std::vector<char> list_copy(26 * kMB, 1); }
  const std::size_t before = anonymous_resident_bytes();
  ASSERT_GT(before, 0u);
  { std::vector<char> answer(8 * kMB, 1); }
  const std::size_t after = anonymous_resident_bytes();
  EXPECT_LT(after, before + 2 * kMB) << "resident " << before / kMB << " MB before, " << after / kMB << " MB after";
}

}  // namespace
}  // namespace zephlin::platform
