// The captcha hand-back address and a new guest identity paired against the fake.
#include "core/cloud/auth/guest_identity.hpp"

#include "core/cloud/cloud_fixture.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

TEST(CaptchaHandBack, OnlyTheMarkedAddressStopsAndItsTokenIsFormDecoded) {
  auto other = auth::captcha_token_from_url("https://site/account?token=x");
  EXPECT_FALSE(other.stop);
  auto a = auth::captcha_token_from_url("https://site/__zephlin_captcha__?token=a%2Bb+c");
  EXPECT_TRUE(a.stop);
  EXPECT_EQ(a.token, "a+b c");
  auto none = auth::captcha_token_from_url("https://site/__zephlin_captcha__?other=1");
  EXPECT_TRUE(none.stop);
  EXPECT_FALSE(none.token);
}

TEST_F(CloudTest, ANewGuestIsPairedWithItsEntries) {
  TempDir dir;
  auto secrets = std::make_shared<FakeSecretBackend>();
  RecordingLogger log;
  auto store = devices::load_sync_state(dir.path(), secrets, util::system_clock(), log,
                                        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  auth::Account account{*store, client, util::system_clock(), [](const std::string&) {}};
  auto g = auth::create_guest(account, "captcha", "PC");
  ASSERT_TRUE(g.ok()) << g.error().message;
  EXPECT_FALSE(g->recovery_code.empty());
  EXPECT_EQ(g->state.identity, "guest");
  EXPECT_EQ(secrets->entries["guest:recovery_code"], g->recovery_code);
  EXPECT_TRUE(secrets->entries.count("guest:token"));
  // The overview went into the state after the answer's snapshot.
  EXPECT_TRUE(store->snapshot().anon);
  EXPECT_FALSE(g->state.anon);
  EXPECT_EQ(auth::create_guest(account, "", "PC").error().code, "server_fn");
}

}  // namespace
}  // namespace zephlin::test
