// The device API's error table, bodies and replies, and the plan records they are read into.
#include "core/cloud/cloud/device_api.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/cloud_fixture.hpp"
#include "util/rec.hpp"
#include "platform/env.hpp"

namespace zephlin::test {
namespace {

using nlohmann::json;

// Covers the device API from failed replies to the records read out of good ones. Scripted replies
// drive claim_pairing and device_status through the error table and the record reader, and one
// unscripted claim checks the exact request. The last test calls read_value directly, without
// HTTP, to fix how each record treats missing, null, extra and mistyped fields.
TEST_F(CloudTest, DeviceFailuresGoThroughTheErrorTable) {
  struct Case {
    int status;
    std::string body;
    std::string code, message;
  };
  // The error text in the body picks the message, not the status: two 403 rows differ. Matching is
  // case-sensitive, so CODE_NOT_FOUND keeps its code but gets the general message. Without a
  // string under "error" the code becomes unknown.
  const std::vector<Case> cases = {
      {410, R"({"error":"code_expired"})", "code_expired", "配对码已过期（10 分钟有效），请重新生成"},
      {404, R"({"error":"code_not_found"})", "code_not_found", "配对码无效，请核对后重试"},
      {404, R"({"error":"CODE_NOT_FOUND"})", "CODE_NOT_FOUND", "云端返回未知错误"},
      {409, R"({"error":"code_already_used"})", "code_already_used", "配对码已使用，请回账号页重新生成"},
      {403, R"({"error":"guest_device_limit"})", "guest_device_limit", "该匿名账号设备已满（2 台），请解绑旧设备或升级正式账号"},
      {403, R"({"error":"device_limit_reached"})", "device_limit_reached", "设备数量已达上限，请到web端登录解绑旧设备或升级套餐"},
      {500, R"({"error":"pairing_failed"})", "pairing_failed", "云端服务暂时不可用，请稍后重试"},
      {400, R"({"error":"invalid_request"})", "invalid_request", "请求参数有误"},
      {500, "<html>x</html>", "unknown", "云端返回未知错误"},
      {500, R"({"error":17})", "unknown", "云端返回未知错误"},
      {400, R"({"message":"no"})", "unknown", "云端返回未知错误"},
  };
  for (const auto& c : cases) {
    fake.script("/api/public/pair/claim", {c.status, c.body});
    auto r = cloud::claim_pairing(client, "ABCD", "n", "windows", "1.0.8", std::nullopt);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), cloud::error(c.code, c.message)) << c.body;
  }
}

TEST_F(CloudTest, RepliesThatAreNoRecordAreBadResponses) {
  fake.script("/api/public/pair/claim", {200, R"({"name":"x"})"});
  auto claim = cloud::claim_pairing(client, "ABCD", "n", "windows", "1.0.8", std::nullopt);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().code, "bad_response");
  // The message names the missing field, so a changed reply can be diagnosed from the error alone.
  EXPECT_NE(claim.error().message.find("device_id"), std::string::npos) << claim.error().message;
  // An empty body is not JSON and fails, whereas the empty object below is a valid status with
  // nothing set.
  fake.script("/api/public/devices/status", {200, ""});
  EXPECT_EQ(cloud::device_status(client, "d").error().code, "bad_response");
  fake.script("/api/public/devices/status", {200, "{}"});
  auto empty = cloud::device_status(client, "d");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->identity || empty->plan || empty->limits);
}

TEST_F(CloudTest, AClaimSendsExactlyItsFourKeysAndNoCredentials) {
  auto user = fake.add_user("a@b.c", "pw");
  auto code = fake.pair_code_for_user(user.id);
  auto claim = cloud::claim_pairing(client, code, "My PC", platform::kPlatformName, cloud::kClientVersion, std::nullopt);
  ASSERT_TRUE(claim.ok());
  auto sent = fake.requests_to("/api/public/pair/claim").back();
  // Compared as text, because the keys are written sorted and without spaces. The trailing nullopt
  // argument adds no fifth key.
  EXPECT_EQ(sent.body, R"({"client_version":"1.0.8","code":")" + code + R"(","name":"My PC","platform":"linux"})");
  EXPECT_FALSE(sent.headers.count("authorization"));
  EXPECT_FALSE(sent.headers.count("apikey"));
  // The default is 2, so 5 shows that the limits were read from the reply.
  EXPECT_EQ(claim->limits->cloudBackups, 5u);
}

TEST(PlanRecords, ReadByTheirRules) {
  using util::rec::read_value;
  auto limits = read_value<cloud::PlanLimits>(json::object());
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(*limits, cloud::PlanLimits{});
  // Unknown keys are ignored, and a missing one keeps its default, here 2 cloud backups.
  auto five = read_value<cloud::PlanLimits>(json{{"devices", 5}, {"other", "x"}});
  EXPECT_EQ(five->devices, 5u);
  EXPECT_EQ(five->cloudBackups, 2u);
  EXPECT_EQ(read_value<cloud::PlanLimits>(json{{"devices", 4294967295u}})->devices, 4294967295u);
  // 4294967295 is the largest 32-bit value and passes; one more is refused, not wrapped. Null is
  // no substitute for leaving the key out, and numeric text is not converted.
  for (const json& bad : {json(-1), json(1.5), json(4294967296u), json(nullptr), json("3")})
    EXPECT_FALSE(read_value<cloud::PlanLimits>(json{{"devices", bad}}).ok()) << bad.dump();
  EXPECT_NE(read_value<cloud::PlanLimits>(json("x")).error().find("struct PlanLimits"), std::string::npos);

  EXPECT_FALSE(read_value<cloud::ClaimResult>(json::object()).ok());
  EXPECT_FALSE(read_value<cloud::ClaimResult>(json{{"device_id", nullptr}}).ok());
  // For an optional record null means absent, while an empty object is present and filled with
  // defaults.
  EXPECT_FALSE(read_value<cloud::ClaimResult>(json{{"device_id", "d"}, {"limits", nullptr}})->limits);
  EXPECT_EQ(read_value<cloud::ClaimResult>(json{{"device_id", "d"}, {"limits", json::object()}})->limits, cloud::PlanLimits{});
  EXPECT_FALSE(read_value<cloud::ClaimResult>(json::array()).ok());

  // A record may also be an array, read in field order: "guest" is the identity, and limits, past
  // the end, stays unset.
  auto st = read_value<cloud::StatusResult>(json::array({"guest", "free"}));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->identity, "guest");
  EXPECT_FALSE(st->limits);
  // The first three elements would fit; the fourth has no field to go to, so the whole array is
  // refused.
  EXPECT_FALSE(read_value<cloud::StatusResult>(json::array({"a", "b", nullptr, 1})).ok());
  EXPECT_TRUE(read_value<cloud::HeartbeatResult>(json::object()).ok());

  auto ov = read_value<cloud::AnonOverview>(json::object());
  ASSERT_TRUE(ov.ok());
  // Unset fields are written as null, not left out, so a reader finds all five keys.
  EXPECT_EQ(util::dump_compact(util::rec::write(*ov)), R"({"valid":false,"id":null,"createdAt":null,"usage":null,"limits":null})");
  // valid may be missing, which means false, but an explicit null is not a boolean and fails.
  EXPECT_FALSE(read_value<cloud::AnonOverview>(json{{"valid", nullptr}}).ok());
  auto odd = read_value<cloud::AnonOverview>(json{{"limits", {{"devices", "many"}}}});
  ASSERT_TRUE(odd.ok());
  // The overview keeps limits as raw JSON, so a value that PlanLimits would refuse passes through
  // unchanged.
  EXPECT_EQ(odd->limits.get(), json({{"devices", "many"}}));
}

}  // namespace
}  // namespace zephlin::test
