/*
 * Checks that clash_api_secret makes its value once from an id source, keeps it in the secret
 * backend and reports backend failures as errors.
 */
#include "core/state/secret_store/clash_secret.hpp"

#include <gtest/gtest.h>

#include "support/fake_secret_backend.hpp"
#include "util/ids.hpp"

namespace zephlin {
namespace {

struct CountingIds final : util::IdSource {
  int calls = 0;
  std::string uuid() override { return "0000-" + std::to_string(++calls); }
};

TEST(ClashApiSecret, MadeOnceThenKept) {
  test::FakeSecretBackend b;
  CountingIds ids;
  auto first = secret_store::clash_api_secret(b, ids);
  ASSERT_TRUE(first.ok());
  // The id "0000-1" loses its dash, which gives "00001".
  EXPECT_EQ(first.value(), "00001");
  EXPECT_EQ(b.entries.at(secret_store::kClashApiSecretAccount), "00001");
  auto second = secret_store::clash_api_secret(b, ids);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), "00001");
  // The second call read the stored value and drew no new id.
  EXPECT_EQ(ids.calls, 1);
}

TEST(ClashApiSecret, BackendFailuresAreErrorsNotFreshValues) {
  CountingIds ids;
  test::FakeSecretBackend unreadable;
  unreadable.fail_get = "locked";
  EXPECT_FALSE(secret_store::clash_api_secret(unreadable, ids).ok());
  test::FakeSecretBackend unwritable;
  unwritable.fail_set = "read-only";
  EXPECT_FALSE(secret_store::clash_api_secret(unwritable, ids).ok());
  // A value that could not be stored is neither returned nor left behind.
  EXPECT_TRUE(unwritable.entries.empty());
}

}  // namespace
}  // namespace zephlin
