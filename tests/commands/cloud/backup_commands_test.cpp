// The cloud backup list and delete behind the session gate, every query carrying the owner filter.
#include "commands/cloud/cloud_commands_fixture.hpp"

namespace zephlin::test {
namespace {

TEST_F(CloudCommandsTest, TheGateNamesWhyThereIsNoSession) {
  EXPECT_EQ(ordered("cloud_backup_list"), R"({"ok":false,"error":"not_signed_in","message":"当前未登录账号，请先登录"})");
  auto user = fake.add_user("me@x.y", "pw");
  ok("pair_device", {{"input", {{"code", fake.pair_code_for_user(user.id)}}}});
  EXPECT_EQ(ok("cloud_backup_list")["message"], "本设备通过配对码绑定，没有账号登录会话；登录账号后可启用云端备份");
  secrets->entries["auth:refresh_token"] = "rt-spent";
  EXPECT_EQ(ordered("cloud_backup_delete", {{"id", "x"}}),
            R"({"ok":false,"error":"session_expired","message":"登录会话已过期，请重新登录"})");
  EXPECT_EQ(fake.count("/rest/v1/cloud_snapshots"), 0);
  // A token without a subject.
  secrets->entries["auth:access_token"] = fake_jwt({{"exp", 4102444800}});
  EXPECT_EQ(ok("cloud_backup_list")["error"], "bad_token");
}

TEST_F(CloudCommandsTest, ListingAndDeletingOnlyEverReachTheAccountsOwnRows) {
  auto me = fake.add_user("me@x.y", "pw");
  auto other = fake.add_user("other@x.y", "pw");
  fake.add_snapshot({"", me.id, "old", "c1", "2026-12-01T00:00:00Z"});
  fake.add_snapshot({"", me.id, "new", "c2", "2026-12-02T00:00:00Z"});
  fake.add_snapshot({"", other.id, "theirs", "c3", "2026-12-03T00:00:00Z"});
  sign_in("me@x.y", "pw");
  auto list = ok("cloud_backup_list");
  ASSERT_EQ(list["ok"], true) << list.dump();
  ASSERT_EQ(list["snapshots"].size(), 2u);
  EXPECT_EQ(list["snapshots"][0]["name"], "new");
  EXPECT_TRUE(list["snapshots"][0].contains("createdAt"));
  EXPECT_EQ(fake.requests_to("/rest/v1/cloud_snapshots").back().query,
            "owner_user_id=eq." + me.id + "&select=id,name,created_at&order=created_at.desc&limit=50");

  const std::string id = list["snapshots"][1]["id"];
  EXPECT_EQ(ordered("cloud_backup_delete", {{"id", id}}), R"({"ok":true,"message":"已删除云端备份"})");
  const auto deleted = fake.requests_to("/rest/v1/cloud_snapshots").back();
  EXPECT_EQ(deleted.query, "id=eq." + id + "&owner_user_id=eq." + me.id);
  EXPECT_FALSE(deleted.headers.count("content-type"));
  EXPECT_FALSE(deleted.headers.count("prefer"));
  EXPECT_EQ(fake.snapshots().size(), 2u);
  // An id from the front end that is no UUID never becomes a filter.
  const int before = fake.count("/rest/v1/cloud_snapshots");
  EXPECT_EQ(ok("cloud_backup_delete", {{"id", "x&owner_user_id=neq.0"}})["error"], "invalid_id");
  EXPECT_EQ(fake.count("/rest/v1/cloud_snapshots"), before);
}

TEST_F(CloudCommandsTest, TheUpdateCheckAsksTheFeed) {
  fake.set_release({200, R"({"tag_name":"v1.2.0","html_url":"https://r"})"}, {404, "{}"});
  EXPECT_EQ(ordered("check_update"),
            R"({"ok":true,"currentVersion":"1.0.8","hasUpdate":true,"latestVersion":"v1.2.0","url":"https://r"})");
}

}  // namespace
}  // namespace zephlin::test
