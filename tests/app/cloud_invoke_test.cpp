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

// The invoker's options that point the program at the fake.
test::InvokeOptions fake_options(const test::FakeCloudAccount& fake, const test::TempDir& dir,
                                 std::vector<std::string> more = {}) {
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
  o.extra_args = {"--cloud-endpoints", endpoints.string()};
  o.extra_args.insert(o.extra_args.end(), more.begin(), more.end());
  return o;
}

std::string call(const std::string& cmd, json args = json::object()) {
  return json{{"cmd", cmd}, {"args", args}}.dump();
}

TEST(CloudInvoke, ABackupRestoresIntoAnEmptyFolderAsTheSameStores) {
  test::FakeCloudAccount fake;
  fake.add_user("me@x.y", "pw");
  const std::string sign_in = call("auth_sign_in", {{"input", {{"email", "me@x.y"}, {"password", "pw"}}}});
  const std::vector<std::string> reads = {
      call("get_nodes"),       call("get_rules"),         call("get_strategies"),
      call("get_rule_sets"),   call("get_outbound_presets"), call("get_subscription_sources"),
      call("list_templates"),  call("get_settings")};

  test::TempDir a;
  std::vector<std::string> edits = {
      sign_in,
      call("import_nodes",
           {{"nodes", json::array({{{"id", "n1"}, {"name", "東京"}, {"type", "trojan"}, {"server", "a.example"},
                                    {"port", 443}, {"password", "node-secret"}},
                                   {{"id", "n2"}, {"name", "b"}, {"type", "socks"}, {"server", "b.example"},
                                    {"port", 1080}}})}}),
      call("upsert_rule", {{"rule", {{"id", "r1"}, {"type", "domain"}, {"value", "a.com"}, {"action", "direct"}}}}),
      call("upsert_outbound_preset", {{"input", {{"name", "P"}, {"mode", "select"}, {"nodeIds", {"n1", "n2"}}}}}),
      call("update_settings", {{"patch", {{"mixedPort", 7555}, {"theme", "dark"}}}}),
      call("cloud_backup_upload", {{"name", "e2e"}})};
  edits.insert(edits.end(), reads.begin(), reads.end());
  auto before = test::invoke_stdin(a, edits, fake_options(fake, a));
  ASSERT_EQ(before.size(), edits.size());
  for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(before[i].contains("ok")) << edits[i] << " → " << before[i].dump();
  const json up = before[5];
  ASSERT_EQ(up["ok"]["ok"], true) << up.dump();
  EXPECT_EQ(fake.snapshots()[0].ciphertext.find("node-secret"), std::string::npos);

  test::TempDir b;
  std::vector<std::string> restore = {sign_in, call("cloud_backup_restore", {{"id", up["ok"]["snapshot"]["id"]}})};
  restore.insert(restore.end(), reads.begin(), reads.end());
  auto after = test::invoke_stdin(b, restore, fake_options(fake, b));
  ASSERT_EQ(after.size(), restore.size());
  ASSERT_EQ(after[1]["ok"]["ok"], true) << after[1].dump();
  EXPECT_EQ(after[1]["ok"]["name"], "e2e");
  for (std::size_t i = 0; i < reads.size(); ++i)
    EXPECT_EQ(after[2 + i], before[6 + i]) << reads[i];
  // What was compared holds what the edits made.
  EXPECT_NE(after[2].dump().find("東京"), std::string::npos) << after[2].dump();
  EXPECT_NE(after[3].dump().find("a.com"), std::string::npos) << after[3].dump();
  EXPECT_NE(after[6].dump().find("\"P\""), std::string::npos) << after[6].dump();
  EXPECT_EQ(after[9]["ok"]["mixedPort"], 7555) << after[9].dump();
}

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
