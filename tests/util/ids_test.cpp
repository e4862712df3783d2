#include "util/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zephlin::util {
namespace {

// Random version 4 texts, also across the refills of the pool of random bytes they are drawn from.
TEST(Ids, RandomUuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string u = new_uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-') << u;
      } else {
        EXPECT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_TRUE(seen.insert(u).second) << u;
  }
  EXPECT_EQ(random_ids().id("sub_").rfind("sub_", 0), 0u);
}

}  // namespace
}  // namespace zephlin::util
