// Sign-in operations against the fake, the browser address, the PKCE pair and the device name.
#include "core/cloud/cloud/auth_service.hpp"

#include <nlohmann/json.hpp>

#include <map>

#include "core/cloud/cloud_fixture.hpp"
#include "support/fixed_clock.hpp"
#include "util/ids.hpp"

namespace zephlin::test {
namespace {

// Runs the sign-in calls against the fake account service, then checks the pure helpers beside
// them. A session comes from a one-time code or a password and is renewed with its refresh token,
// which changes on every renewal shown. The PKCE pair and the authorize address belong together:
// the challenge derived from the verifier goes into the address. device_name takes its environment
// as a function, so its cases need no real variables.
TEST_F(CloudTest, OneTimeCodeAndPasswordSignInsGiveSessions) {
  auto user = fake.add_user("u@x.y", "secret");
  ASSERT_TRUE(cloud::send_otp(client, "u@x.y").ok());
  auto wrong = cloud::verify_otp(client, "u@x.y", "000000");
  ASSERT_FALSE(wrong.ok());
  // A wrong code gets the same error as an expired one, and the attempt does not use up the real
  // code, which works next.
  EXPECT_EQ(wrong.error(), cloud::error("otp_expired", "验证码已过期，请重新发送"));
  auto s = cloud::verify_otp(client, "u@x.y", fake.otp_of("u@x.y"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->user_id, user.id);
  EXPECT_EQ(fake.requests_to("/auth/v1/verify").back().body.find(R"("type":"email")") != std::string::npos, true);

  auto bad = cloud::password_sign_in(client, "u@x.y", "nope");
  EXPECT_EQ(bad.error(), cloud::error("invalid_grant", "邮箱或密码错误"));
  auto p = cloud::password_sign_in(client, "u@x.y", "secret");
  ASSERT_TRUE(p.ok());
  auto refreshed = cloud::refresh_session(client, p->refresh_token);
  ASSERT_TRUE(refreshed.ok());
  EXPECT_NE(refreshed->refresh_token, p->refresh_token);
  // The old refresh token was spent.
  EXPECT_FALSE(cloud::refresh_session(client, p->refresh_token).ok());
}

TEST_F(CloudTest, ATokenReplyWithoutAnAccessTokenIsNoSession) {
  // Status 200 is not enough: without access_token the reply is refused, even though a refresh
  // token is there.
  fake.script("/auth/v1/token", {200, R"({"refresh_token":"r"})"});
  EXPECT_EQ(cloud::password_sign_in(client, "a", "b").error().code, "no_session");
}

TEST(Pkce, VerifierAndChallengeHaveTheirLengthsAlphabetAndS256) {
  auto p = cloud::make_pkce_pair(util::random_ids());
  // Unpadded base64url carries 6 bits per character: 86 characters hold 64 bytes, and 43 hold the
  // 32 bytes of a SHA-256 digest.
  EXPECT_EQ(p.verifier.size(), 86u);
  EXPECT_EQ(p.challenge.size(), 43u);
  for (const auto& text : {p.verifier, p.challenge})
    for (char c : text) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << text;
  EXPECT_EQ(p.challenge, cloud::s256(p.verifier));
  // RFC 7636, appendix B.
  EXPECT_EQ(cloud::s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Two pairs never share a verifier.
  EXPECT_NE(cloud::make_pkce_pair(util::random_ids()).verifier, p.verifier);
}

TEST(AuthorizeUrl, EncodesTheRedirectByteByByte) {
  cloud::Client c;
  c.endpoints.backend_base = "https://b.example";
  // The colons and slashes of the redirect become %3A and %2F, so it stays one query value. The
  // challenge's own alphabet, here _ and -, needs no escaping.
  EXPECT_EQ(cloud::authorize_url(c, "google", "http://127.0.0.1:5173/oauth", "CH_-"),
            "https://b.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A5173%2Foauth"
            "&code_challenge=CH_-&code_challenge_method=s256");
  // Encoding works on UTF-8 bytes: é is two bytes and gives %C3%A9, a space gives %20 rather than
  // a plus, and ~ stays as it is.
  EXPECT_EQ(cloud::percent_encode_strict("é~ x"), "%C3%A9~%20x");
}

TEST(DeviceName, ComputerNameThenHostNameThenTheDefault) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The chosen name is returned untrimmed. A blank COMPUTERNAME still counts as set and leads
  // straight to the default, without a look at HOSTNAME, while one that is not valid UTF-8 counts
  // as missing and HOSTNAME is used.
  const std::vector<Case> cases = {
      {{{"COMPUTERNAME", "  PC-1 "}, {"HOSTNAME", "h"}}, "  PC-1 "},
      {{{"COMPUTERNAME", "   "}, {"HOSTNAME", "h"}}, "Zephlin Client"},
      {{{"HOSTNAME", "laptop"}}, "laptop"},
      {{{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "h2"}}, "h2"},
      {{}, "Zephlin Client"},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      // A missing variable is nullopt and not an empty string, since the two lead to different
      // names.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(cloud::device_name(env), c.want);
  }
}

}  // namespace
}  // namespace zephlin::test
