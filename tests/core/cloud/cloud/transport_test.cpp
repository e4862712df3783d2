// The auth and REST error tables, the profile row and the session of an authentication reply.
#include "core/cloud/cloud/transport.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/cloud/auth_service.hpp"
#include "core/cloud/cloud_fixture.hpp"

namespace zephlin::test {
namespace {

using Reply = FakeCloudAccount::Reply;

// Pins down how raw HTTP replies become results for the auth and REST calls. Scripted bodies go
// through password_sign_in, send_otp, rest_call and rest_request, and the tests compare the exact
// code and message. The two families differ: auth failures get a code from the body, REST failures
// share one code and put the status in the text, and a profile read hands an error object back as
// a value. The parsing and id checks run without a server.
TEST_F(CloudTest, AuthFailuresGoThroughTheErrorTable) {
  struct Case {
    int status;
    std::string body;
    std::string code, message;
  };
  // A known code brings its own message, even over a msg in the body; an unknown one takes msg or
  // error_description, and the general text if those are missing or empty. Integers become text,
  // so 429 gives "429". 18446744073709551615 does not fit a signed 64-bit integer and is passed
  // over for "error". Matching is case-sensitive.
  const std::vector<Case> cases = {
      {400, R"({"code":400,"error_code":"otp_expired","msg":"Token has expired"})", "otp_expired", "验证码已过期，请重新发送"},
      {400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", "invalid_grant", "邮箱或密码错误"},
      {429, R"({"code":429,"msg":"Too many"})", "429", "Too many"},
      {429, R"({"code":429})", "429", "认证失败，请稍后重试"},
      {500, R"({})", "auth_error", "认证失败，请稍后重试"},
      // A present "error_code" that is unusable is not followed by a look at "code".
      {400, R"({"error_code":null,"code":"otp_expired"})", "auth_error", "认证失败，请稍后重试"},
      {400, R"({"error_code":"","msg":"x"})", "auth_error", "x"},
      {400, R"({"error_code":1.5,"error":"weak_password"})", "weak_password", "密码强度不足（至少 6 位）"},
      {400, R"({"code":-3,"error_description":"neg"})", "-3", "neg"},
      {400, R"({"code":18446744073709551615,"error":"signup_disabled"})", "signup_disabled", "注册已关闭"},
      {400, R"({"error_code":"OTP_EXPIRED","msg":""})", "OTP_EXPIRED", "认证失败，请稍后重试"},
      {422, R"({"error_code":"email_not_confirmed"})", "email_not_confirmed",
       "邮箱尚未验证，请先到邮箱点击确认链接（或改用邮箱验证码登录）"},
  };
  for (const auto& c : cases) {
    fake.script("/auth/v1/token", Reply{c.status, c.body});
    auto r = cloud::password_sign_in(client, "a@b.c", "pw");
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), cloud::error(c.code, c.message)) << c.body;
  }
}

TEST_F(CloudTest, AuthBodiesThatAreNotJsonAreBadResponses) {
  // The status does not matter here: an empty 200 fails like an HTML 502, because the body is
  // parsed in both.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{502, "<html>bad gateway</html>"}, {200, ""}}) {
    fake.script("/auth/v1/otp", Reply{status, body, "text/html"});
    auto r = cloud::send_otp(client, "a@b.c");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "bad_response");
    EXPECT_EQ(r.error().message.rfind("认证响应格式异常: ", 0), 0u) << r.error().message;
  }
  fake.script("/auth/v1/otp", Reply{200, "[1]"});
  // Sending a code returns nothing to the caller, so any JSON in a 200 reply will do.
  EXPECT_TRUE(cloud::send_otp(client, "a@b.c").ok());
}

TEST_F(CloudTest, AuthRequestsCarryTheAnonKeyAndNoBearerAndSortedBodies) {
  // The result of the call is dropped, since the request alone is under test.
  fake.add_user("A@B.c", "pw");
  (void)cloud::send_otp(client, " A@B.c ");
  auto sent = fake.requests_to("/auth/v1/otp");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers["apikey"], FakeCloudAccount::kAnonKey);
  EXPECT_FALSE(sent[0].headers.count("authorization"));
  // The spaces around the address arrive as typed: this layer does not trim, so a caller that
  // wants it trimmed must do so first.
  EXPECT_EQ(sent[0].body, R"({"create_user":true,"email":" A@B.c "})");
}

TEST_F(CloudTest, RestFailuresCarryTheStatusAndTheServiceText) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string message;
  };
  // An empty 204 is a success with a null value. The hint is used when message is missing, but not
  // when message has the wrong type: 7 leaves the text empty after the status.
  const std::vector<Case> cases = {
      {204, "", true, ""},
      {409, R"({"message":"duplicate key","hint":"h"})", false, "云端备份操作失败409: duplicate key"},
      {400, R"({"hint":"use a filter"})", false, "云端备份操作失败400: use a filter"},
      {400, R"({"message":7,"hint":"h"})", false, "云端备份操作失败400: "},
      {500, "<html>oops</html>", false, "云端备份操作失败500: "},
  };
  const std::string token = fake.access_token_for("00000000-0000-4000-8000-000000000099", 600);
  for (const auto& c : cases) {
    fake.script("/rest/v1/cloud_snapshots", Reply{c.status, c.body});
    auto r = cloud::rest_call(client, "DELETE", "/cloud_snapshots?id=eq.x", token, std::nullopt);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (c.ok) EXPECT_TRUE(r.value().is_null());
    else EXPECT_EQ(r.error(), cloud::error("rest_error", c.message));
  }
}

TEST_F(CloudTest, TheProfileRowIsTheFirstElementAndAnErrorObjectPassesAsAValue) {
  auto user = fake.add_user("p@x.y", "pw", {{"display_name", "P"}, {"plan", "pro"}});
  auto row = cloud::rest_request(client, fake.access_token_for(user.id, 600), user.id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value()["display_name"], "P");
  // The filter pins the row to the user's id, and the column list is fixed, so a new profile field
  // must be added to it before it can arrive.
  EXPECT_EQ(fake.requests_to("/rest/v1/profiles").back().query,
            "id=eq." + user.id + "&select=email,display_name,plan,account_role,created_at");

  fake.script("/rest/v1/profiles", Reply{200, "[]"});
  // With no first element to take, the empty array itself comes back, so a caller must check the
  // shape before it reads fields.
  EXPECT_EQ(cloud::rest_request(client, "t", user.id).value(), nlohmann::json::array());
  fake.script("/rest/v1/profiles", Reply{401, R"({"message":"JWT expired"})"});
  // ok() is true even for this 401: the caller has to recognise the error object by its content.
  EXPECT_EQ(cloud::rest_request(client, "t", user.id).value()["message"], "JWT expired");
  // An id that is no UUID never reaches a filter.
  auto bad = cloud::rest_request(client, "t", "x&id=neq.0");
  ASSERT_FALSE(bad.ok());
  // "x&id=neq.0" would otherwise add a second condition to the query string.
  EXPECT_EQ(bad.error().code, "bad_token");
}

TEST(ParseSession, TakesTheTokensAndTheUser) {
  using nlohmann::json;
  auto s = cloud::parse_session(json{{"access_token", "a"}, {"refresh_token", "r"}, {"user", {{"id", "u"}, {"email", "e"}}}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->refresh_token, "r");
  EXPECT_EQ(s->user_id, "u");
  EXPECT_EQ(s->email, "e");
  // Only the access token is required. A user id of the wrong type becomes an empty string, as
  // does a missing email, and the session still counts.
  auto bare = cloud::parse_session(json{{"access_token", "a"}, {"user", {{"id", 5}}}});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->user_id, "");
  EXPECT_EQ(bare->email, "");
  // Empty, missing and mistyped tokens and a reply that is no object all end in the same error.
  for (const json& j : {json{{"access_token", ""}}, json::object(), json{{"access_token", 1}}, json::array()}) {
    auto r = cloud::parse_session(j);
    ASSERT_FALSE(r.ok()) << j.dump();
    EXPECT_EQ(r.error(), cloud::error("no_session", "登录成功但未返回会话，请重试"));
  }
}

TEST(CloudTransport, AnUnreachableBackEndIsANetworkFailure) {
  // Built by hand and not taken from CloudTest, whose client points at a running fake. Port 1 on
  // loopback is expected to refuse the connection.
  cloud::Client c;
  c.http = platform::make_curl_http_client();
  c.policy = platform::HostPolicy::allow_loopback_for_tests();
  c.endpoints.backend_base = "http://127.0.0.1:1";
  auto r = cloud::send_otp(c, "a@b.c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "network");
  // The detail after the prefix comes from the HTTP client, so only the prefix is compared; the
  // REST call below has a different one.
  EXPECT_EQ(r.error().message.rfind("无法连接认证服务: ", 0), 0u);
  auto rest = cloud::rest_call(c, "GET", "/x", "t", std::nullopt);
  EXPECT_EQ(rest.error().message.rfind("无法连接云端服务: ", 0), 0u);
}

TEST(RestFilterId, OnlyUuidsPass) {
  EXPECT_EQ(cloud::rest_filter_id("0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // In order: empty, one digit short, a full id with text after it, an x where a hyphen belongs,
  // and a last digit that is not hexadecimal. The third shows that the whole string has to match,
  // not just its start.
  for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e&x=1",
                          "0f8fad5bxd9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g"})
    EXPECT_FALSE(cloud::rest_filter_id(bad)) << bad;
}

}  // namespace
}  // namespace zephlin::test
