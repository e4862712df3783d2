// The access token's claims, its expiry margin, and one refresh for callers that meet at it.
#include "core/cloud/devices/token_upkeep.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <thread>

#include "core/cloud/cloud_fixture.hpp"
#include "platform/secret_backend.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/text/base64.hpp"
#include "util/time_util.hpp"

namespace zephlin::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

std::string b64(const std::string& s) { return util::text::base64_encode(s, util::text::Base64Alphabet::url_safe, false); }

TEST(JwtClaims, OnlyTheMiddlePartInUnpaddedBase64Url) {
  const std::string claims = b64(R"({"sub":"u","exp":10})");
  EXPECT_EQ(devices::decode_jwt_claims("h." + claims + ".sig"), json({{"sub", "u"}, {"exp", 10}}));
  EXPECT_EQ(devices::decode_jwt_claims("h." + claims), json({{"sub", "u"}, {"exp", 10}}));
  const std::string std64 = util::text::base64_encode(R"({"sub":"??>"})", util::text::Base64Alphabet::standard, true);
  for (const std::string& bad : {std::string("no-dot"), std::string("h..s"), "h." + claims + "=.s", "h." + std64 + ".s",
                                 "h." + b64("not json") + ".s", "h." + b64("{} x") + ".s"})
    EXPECT_FALSE(devices::decode_jwt_claims(bad)) << bad;
  EXPECT_FALSE(devices::token_subject("h." + b64("[1]") + ".s"));
  EXPECT_EQ(devices::token_subject("h." + b64(R"({"sub":""})") + ".s"), "");
}

TEST(JwtClaims, ExpiresSoonWithinTheMargin) {
  const auto now = Clock::time_point(std::chrono::seconds(1000000));
  auto token = [](const std::string& exp) { return "h." + b64(R"({"exp":)" + exp + "}") + ".s"; };
  struct Case {
    std::string exp;
    bool soon;
  };
  for (const auto& c : std::vector<Case>{{"1000031", false}, {"1000030", true}, {"999999", true}, {"1000031.0", true},
                                         {"1.00004e6", true}, {R"("1000100")", true}, {"null", true},
                                         {"18446744073709551615", true}})
    EXPECT_EQ(devices::token_expires_soon(token(c.exp), now), c.soon) << c.exp;
  EXPECT_TRUE(devices::token_expires_soon("h." + b64("42") + ".s", now));
}

class TokenUpkeepTest : public CloudTest {
 protected:
  TokenUpkeepTest() {
    store = devices::load_sync_state(dir.path(), secrets, util::system_clock(), log,
                                     [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  }
  std::optional<std::string> ensure() {
    return devices::ensure_access_token(*store, client, Clock::now(), [this](const std::string& w) {
      std::lock_guard l(m);
      warnings.push_back(w);
    });
  }
  TempDir dir;
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  RecordingLogger log;
  std::unique_ptr<devices::DeviceStore> store;
  std::mutex m;
  std::vector<std::string> warnings;
};

TEST_F(TokenUpkeepTest, AFreshTokenIsUsedAsItIs) {
  auto user = fake.add_user("a@b.c", "pw");
  secrets->entries["auth:access_token"] = fake.access_token_for(user.id, 600);
  EXPECT_EQ(ensure(), secrets->entries["auth:access_token"]);
  EXPECT_EQ(fake.count("/auth/v1/token"), 0);
}

TEST_F(TokenUpkeepTest, WithoutARefreshTokenThereIsNothing) {
  EXPECT_FALSE(ensure());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "凭据库中没有 refresh_token（未登录过账号会话）");
  secrets->fail_get = "locked";
  EXPECT_FALSE(ensure());
  EXPECT_EQ(warnings.back().rfind("读取 refresh_token 失败: ", 0), 0u);
}

TEST_F(TokenUpkeepTest, CallersThatMeetAtAnExpiredTokenRefreshOnce) {
  auto user = fake.add_user("a@b.c", "pw");
  secrets->entries["auth:access_token"] = fake.access_token_for(user.id, 10);
  secrets->entries["auth:refresh_token"] = fake.refresh_token_for(user.id);
  fake.set_refresh_delay(std::chrono::milliseconds(300));
  std::vector<std::optional<std::string>> got(4);
  std::vector<std::thread> callers;
  for (auto& g : got) callers.emplace_back([&] { g = ensure(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(fake.count("/auth/v1/token"), 1);
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, got[0]);
  }
  EXPECT_EQ(secrets->entries["auth:access_token"], *got[0]);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(TokenUpkeepTest, ARefreshWithoutANewRefreshTokenKeepsTheOld) {
  auto user = fake.add_user("a@b.c", "pw");
  secrets->entries["auth:refresh_token"] = "rt-old";
  fake.script("/auth/v1/token", {200, json{{"access_token", fake.access_token_for(user.id, 600)}}.dump()});
  ASSERT_TRUE(ensure());
  EXPECT_EQ(secrets->entries["auth:refresh_token"], "rt-old");
}

TEST_F(TokenUpkeepTest, ASecondAttemptOnlyWithAReplacedRefreshToken) {
  secrets->entries["auth:refresh_token"] = "rt-spent";
  EXPECT_FALSE(ensure());
  EXPECT_EQ(fake.count("/auth/v1/token"), 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "refresh_token 换发失败: refresh_token_not_found Invalid Refresh Token");
}

// A credential store whose refresh token is replaced (a sign-in elsewhere) once it has been read.
class ReplacedRefreshToken final : public platform::SecretBackend {
 public:
  util::Result<std::optional<std::string>> get(const std::string& account) override {
    std::lock_guard l(m);
    if (account == "auth:refresh_token") return std::optional<std::string>(reads++ == 0 ? first : second);
    auto it = entries.find(account);
    return it != entries.end() ? std::optional<std::string>(it->second) : std::nullopt;
  }
  util::Status set(const std::string& account, const std::string& value) override {
    std::lock_guard l(m);
    entries[account] = value;
    return util::Status::success();
  }
  util::Status remove(const std::string& account) override {
    std::lock_guard l(m);
    entries.erase(account);
    return util::Status::success();
  }
  std::mutex m;
  std::string first, second;
  int reads = 0;
  std::map<std::string, std::string> entries;
};

TEST_F(CloudTest, ARefreshTokenReplacedMeanwhileGetsOneMoreAttempt) {
  auto user = fake.add_user("a@b.c", "pw");
  auto backend = std::make_shared<ReplacedRefreshToken>();
  backend->first = "rt-spent";
  backend->second = fake.refresh_token_for(user.id);
  TempDir dir;
  RecordingLogger log;
  auto store = devices::load_sync_state(dir.path(), backend, util::system_clock(), log,
                                        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  std::vector<std::string> warnings;
  auto token = devices::ensure_access_token(*store, client, Clock::now(),
                                            [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(token);
  EXPECT_EQ(fake.count("/auth/v1/token"), 2);
  EXPECT_EQ(devices::token_subject(*token), user.id);
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace zephlin::test
