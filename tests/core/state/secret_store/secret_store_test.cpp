/*
 * Checks the layer between records and the platform's secret storage, against a fake backend held
 * in memory. store_ref puts a value under an account and gives back a "secret:" reference, and
 * resolve_ref turns such a reference into the value again. The entry functions add their own
 * limits and error texts, and the probe tells whether storage works at all.
 */
#include "core/state/secret_store/secret_store.hpp"

#include <gtest/gtest.h>

#include "support/fake_secret_backend.hpp"

namespace zephlin {
namespace {

TEST(SecretStore, ResolveAndStoreTable) {
  test::FakeSecretBackend b;
  b.entries["node:1:password"] = "pw";
  struct Resolve {
    std::optional<std::string> in, out;
  };
  const Resolve resolves[] = {
      {std::nullopt, std::nullopt},
      {"plain", "plain"},
      {"secret", "secret"},
      {"secret:node:1:password", "pw"},
      {"secret:missing", std::nullopt},
  };
  // Text without the "secret:" prefix passes through unchanged, the bare word "secret" included; a
  // reference to a missing entry gives nothing.
  for (const auto& r : resolves) EXPECT_EQ(secret_store::resolve_ref(b, r.in), r.out) << r.in.value_or("<none>");

  struct Store {
    std::optional<std::string> in, out;
    bool stored;
  };
  const Store stores[] = {
      {std::nullopt, std::nullopt, false},
      {"", "", false},
      {"secret:acct", "secret:acct", false},  // the entry's own reference
      {"secret:other", "secret:acct", true},   // a text that only looks like one is a value
      {"密码", "secret:acct", true},
  };
  for (const auto& s : stores) {
    // Each row starts without the entry, so the count below shows what this row stored.
    b.entries.erase("acct");
    EXPECT_EQ(secret_store::store_ref(b, "acct", s.in), s.out);
    EXPECT_EQ(b.entries.count("acct") == 1, s.stored);
  }
  b.entries["acct"] = "x";
  b.fail_set = "Platform secure storage failure: locked";
  // When the backend refuses the write, the caller gets its own text back instead of a reference
  // that leads nowhere.
  EXPECT_EQ(secret_store::store_ref(b, "acct2", std::string("plain")), "plain");
  b.fail_get = "Couldn't access platform secure storage: gone";
  EXPECT_EQ(secret_store::resolve_ref(b, std::string("secret:acct")), std::nullopt);
}

TEST(SecretStore, EntryErrorsAndLimits) {
  test::FakeSecretBackend b;
  EXPECT_EQ(secret_store::get_entry(b, std::string(514, 'a')).error(),
            "创建凭据条目失败: Attribute 'user' is longer than platform limit of 513 chars");
  // 2560 ASCII characters fit as UTF-8 but take 5120 bytes as UTF-16. One more, as in the next
  // check, breaks the plain byte limit, and that error comes first.
  EXPECT_EQ(secret_store::set_entry(b, "k", std::string(2560, 'a')).error(),
            "写入凭据失败: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(secret_store::set_entry(b, "k", std::string(2561, 'a')).error(),
            "写入凭据失败: Attribute 'secret' is longer than platform limit of 2560 chars");
  // 1280 characters are 2560 bytes as UTF-16, exactly the limit, which is still accepted.
  EXPECT_TRUE(secret_store::set_entry(b, "k", std::string(1280, 'a')).ok());
  // 853 three-byte characters: 2559 bytes as UTF-8, 1706 as UTF-16.
  std::string cjk;
  for (int i = 0; i < 853; ++i) cjk += "密";
  EXPECT_TRUE(secret_store::set_entry(b, "k", cjk).ok());
  b.fail_get = "Platform secure storage failure: x";
  EXPECT_EQ(secret_store::get_entry(b, "k").error(), "读取凭据失败: Platform secure storage failure: x");
  b.fail_delete = "Platform secure storage failure: y";
  EXPECT_EQ(secret_store::delete_entry(b, "k").error(), "删除凭据失败: Platform secure storage failure: y");
}

TEST(SecretStore, ProbeLeavesNothingBehind) {
  test::FakeSecretBackend b;
  EXPECT_TRUE(secret_store::secrets_available(b));
  EXPECT_EQ(b.entries.count("__zephlin_probe__"), 0u);
  b.fail_set = "Platform secure storage failure: no";
  EXPECT_FALSE(secret_store::secrets_available(b));
}

}  // namespace
}  // namespace zephlin
