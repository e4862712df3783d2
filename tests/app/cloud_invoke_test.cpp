// The cloud account through the real program: sign-in, pairing, backup listing, WebDAV push and pull
// and the update check by zephlin-invoke against the loopback fake and rclone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/invoke_support.hpp"
#include "support/fake_cloud_account.hpp"
#include "support/rclone_webdav.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

TEST(CloudInvoke, SignInPairBackupsWebdavAndUpdates) {
  test::FakeCloudAccount fake;
  test::RcloneWebdav dav("alice", "s3cret");
  ASSERT_TRUE(dav.running()) << dav.log();
  auto me = fake.add_user("me@x.y", "pw");
  fake.add_snapshot({"", me.id, "backup one", "c", "2026-12-01T00:00:00Z"});
  fake.set_release({200, R"({"tag_name":"1.0.9"})"}, {404, "{}"});
  test::TempDir dir;
  const auto endpoints = dir / "endpoints.json";
  test::write_file(endpoints, json{{"backendBase", fake.base()},
                                   {"siteOrigin", fake.base()},
                                   {"releaseApiBase", fake.base()},
                                   {"anonKey", test::FakeCloudAccount::kAnonKey},
                                   {"fnAnonOverview", test::FakeCloudAccount::kFnAnonOverview},
                                   {"fnCreatePairCode", test::FakeCloudAccount::kFnCreatePairCode},
                                   {"fnAnonRecover", test::FakeCloudAccount::kFnAnonRecover},
                                   {"fnCreateAccountPairCode", test::FakeCloudAccount::kFnCreateAccountPairCode}}
                                  .dump());
  test::InvokeOptions o;
  o.extra_args = {"--cloud-endpoints", endpoints.string(), "--ca-file", dav.ca_file()};
  auto call = [](const std::string& cmd, json args) { return json{{"cmd", cmd}, {"args", args}}.dump(); };
  auto a = test::invoke_stdin(
      dir,
      {call("auth_sign_in", {{"input", {{"email", "me@x.y"}, {"password", "pw"}}}}),
       call("cloud_backup_list", json::object()),
       call("update_settings", {{"patch", {{"webdavUrl", dav.url("/zephlin.json")}, {"webdavUser", "alice"},
                                           {"webdavPassword", "s3cret"}}}}),
       call("webdav_push_profile", json::object()), call("webdav_pull_profile", json::object()),
       call("check_update", json::object())},
      o);
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0]["ok"]["ok"], true) << a[0].dump();
  EXPECT_EQ(a[0]["ok"]["sync"]["paired"], true);
  EXPECT_EQ(a[1]["ok"]["snapshots"][0]["name"], "backup one") << a[1].dump();
  EXPECT_EQ(a[3]["ok"]["status"], 201) << a[3].dump();
  EXPECT_TRUE(a[4].contains("ok") || a[4]["err"] == "配置包中没有路由模板") << a[4].dump();
  EXPECT_EQ(a[5]["ok"]["hasUpdate"], true) << a[5].dump();

  // A restart finds the pairing, and a code pairs again after unpairing.
  const std::string code = fake.pair_code_for_user(me.id);
  auto b = test::invoke_stdin(dir,
                              {call("get_devices", json::object()), call("unpair_device", json::object()),
                               call("pair_device", {{"input", {{"code", code}}}}), call("send_heartbeat", json::object())},
                              o);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0]["ok"]["sync"]["deviceId"], a[0]["ok"]["sync"]["deviceId"]);
  EXPECT_EQ(b[1]["ok"]["ok"], true) << b[1].dump();
  EXPECT_EQ(b[2]["ok"]["ok"], true) << b[2].dump();
  EXPECT_EQ(b[3]["ok"]["ok"], true) << b[3].dump();
}

}  // namespace
}  // namespace zephlin
