// The captcha hand-back address and a new guest identity paired against the fake.
#include "core/cloud/auth/guest_identity.hpp"

#include "core/cloud/cloud_fixture.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

// Covers the captcha window's navigation rules and the pairing of a guest. Each address goes
// through captcha_navigation with the two origins below, which decides whether the window may load
// it, whether it is the hand-back that ends the captcha, and which token it carries. The pairing
// test then runs create_guest against the cloud fixture and compares its answer with the secret
// backend and the stored state.
const auth::CaptchaOrigins kOrigins{"https://www.zephlin.cloud", "https://challenges.cloudflare.com"};

TEST(CaptchaHandBack, OnlyTheMarkedAddressStopsAndItsTokenIsFormDecoded) {
  auto other = auth::captcha_navigation("https://www.zephlin.cloud/account?token=x", kOrigins);
  EXPECT_FALSE(other.hand_back);
  // Form decoding turns %2B into a plus and a bare plus into a space, unlike the browser
  // callback's parameters, where a plus stays.
  auto a = auth::captcha_navigation("https://www.zephlin.cloud/__zephlin_captcha__?token=a%2Bb+c", kOrigins);
  EXPECT_TRUE(a.hand_back);
  EXPECT_EQ(a.token, "a+b c");
  auto none = auth::captcha_navigation("https://www.zephlin.cloud/__zephlin_captcha__?other=1", kOrigins);
  // A hand-back without a token still counts as one, so callers must check the token separately.
  // An absent token is also distinct from an empty one, as in "?token=" below.
  EXPECT_TRUE(none.hand_back);
  EXPECT_FALSE(none.token);
}

TEST(CaptchaHandBack, TheWindowGoesOnlyToTheSiteAndTheWidgetAndHearsOnlyTheSite) {
  struct Case {
    const char* address;
    bool allow;
    bool hand_back;
    std::optional<std::string> token;
  } cases[] = {
      {"https://www.zephlin.cloud/account", true, false, {}},
      {"https://www.zephlin.cloud:443/account?x=1", true, false, {}},
      {"https://challenges.cloudflare.com/cdn-cgi/challenge-platform/h/b", true, false, {}},
      {"about:blank", true, false, {}},
      {"https://evil.example/account", false, false, {}},
      {"http://www.zephlin.cloud/account", false, false, {}},
      {"https://www.zephlin.cloud:8443/account", false, false, {}},
      {"https://www.zephlin.cloud.evil.example/account", false, false, {}},
      {"https://www.zephlin.cloud@evil.example/account", false, false, {}},
      {"javascript:alert(1)", false, false, {}},
      {"data:text/html,<p>x", false, false, {}},
      {"not an address", false, false, {}},
      {"https://www.zephlin.cloud/__zephlin_captcha__?token=", false, true, ""},
      {"https://www.zephlin.cloud/__zephlin_captcha__?token=a%2Fb%3D%3D", false, true, "a/b=="},
      {"https://www.zephlin.cloud/__zephlin_captcha__?x=1&token=t1&token=t2", false, true, "t1"},
      {"https://www.zephlin.cloud/__zephlin_captcha__?token=t#frag", false, true, "t"},
      // The marker anywhere else is never loaded, and tells nothing.
      {"https://www.zephlin.cloud/__zephlin_captcha__/more?token=t", false, false, {}},
      {"https://www.zephlin.cloud/account?next=__zephlin_captcha__&token=t", false, false, {}},
      {"https://www.zephlin.cloud/account#__zephlin_captcha__?token=t", false, false, {}},
      {"https://evil.example/__zephlin_captcha__?token=t", false, false, {}},
      {"https://challenges.cloudflare.com/__zephlin_captcha__?token=t", false, false, {}},
  };
  for (const auto& c : cases) {
    auto n = auth::captcha_navigation(c.address, kOrigins);
    EXPECT_EQ(n.allow, c.allow) << c.address;
    EXPECT_EQ(n.hand_back, c.hand_back) << c.address;
    EXPECT_EQ(n.token, c.token) << c.address;
  }
}

TEST_F(CloudTest, ANewGuestIsPairedWithItsEntries) {
  TempDir dir;
  // The test keeps its own share of the backend so that it can look at the entries written through
  // the store.
  auto secrets = std::make_shared<FakeSecretBackend>();
  RecordingLogger log;
  auto store = devices::load_sync_state(dir.path(), secrets, util::system_clock(), log,
                                        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  auth::Account account{*store, client, util::system_clock(), [](const std::string&) {}};
  auto g = auth::create_guest(account, "captcha", "PC");
  ASSERT_TRUE(g.ok()) << g.error().message;
  EXPECT_FALSE(g->recovery_code.empty());
  EXPECT_EQ(g->state.identity, "guest");
  // A missing entry would be created empty by operator[] and fail here, since the recovery code
  // was found not to be empty.
  EXPECT_EQ(secrets->entries["guest:recovery_code"], g->recovery_code);
  EXPECT_TRUE(secrets->entries.count("guest:token"));
  // The overview went into the state after the answer's snapshot.
  EXPECT_TRUE(store->snapshot().anon);
  EXPECT_FALSE(g->state.anon);
  EXPECT_EQ(auth::create_guest(account, "", "PC").error().code, "server_fn");
}

}  // namespace
}  // namespace zephlin::test
