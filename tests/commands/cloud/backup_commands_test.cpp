// The cloud backup list and delete behind the session gate, every query carrying the owner filter.
#include <cerrno>
#include <cstring>
#include <regex>

#include "commands/cloud/cloud_commands_fixture.hpp"
#include "commands/cloud/cloud_commands_parts.hpp"
#include "control/backup_bundle/backup_bundle.hpp"
#include "core/cloud/backup/backup_crypto.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "support/store_write_faults.hpp"

namespace zephlin::test {
namespace {

// The session states are built by editing the secrets map between calls, so the order matters: no
// account at all, then a paired device without a login, then a refresh token the service will not
// take. Each refusal still comes back as a normal result with ok set to false, which is why the ok
// helper can read it.
TEST_F(CloudCommandsTest, TheGateNamesWhyThereIsNoSession) {
  EXPECT_EQ(ordered("cloud_backup_list"),
            R"({"ok":false,"snapshots":[],"error":"not_signed_in","message":"当前未登录账号，请先登录"})");
  auto user = fake.add_user("me@x.y", "pw");
  ok("pair_device", {{"input", {{"code", fake.pair_code_for_user(user.id)}}}});
  EXPECT_EQ(ok("cloud_backup_list")["message"], "本设备通过配对码绑定，没有账号登录会话；登录账号后可启用云端备份");
  secrets->entries["auth:refresh_token"] = "rt-spent";
  EXPECT_EQ(ordered("cloud_backup_delete", {{"id", "x"}}),
            R"({"ok":false,"error":"session_expired","message":"登录会话已过期，请重新登录"})");
  // Covers the three refusals above: each was answered before a request for the backup table went
  // out.
  EXPECT_EQ(fake.count("/rest/v1/cloud_snapshots"), 0);
  // A usable access token lets the command through without a refresh token.
  auto me = fake.add_user("me2@x.y", "pw");
  // The spent token has to go first, so that the access token set next is the only credential the
  // command can use.
  secrets->entries.erase("auth:refresh_token");
  secrets->entries["auth:access_token"] = fake.access_token_for(me.id, 600);
  EXPECT_EQ(ordered("cloud_backup_list"), R"({"ok":true,"snapshots":[]})");
  // A token without a subject.
  secrets->entries["auth:access_token"] = fake_jwt({{"exp", 4102444800}});
  EXPECT_EQ(ok("cloud_backup_list")["error"], "bad_token");
  // Nor with an empty one: every backup key would be the same.
  secrets->entries["auth:access_token"] = fake_jwt({{"exp", 4102444800}, {"sub", ""}});
  EXPECT_EQ(ok("cloud_backup_upload")["error"], "bad_token");
}

TEST_F(CloudCommandsTest, ListingAndDeletingOnlyEverReachTheAccountsOwnRows) {
  auto me = fake.add_user("me@x.y", "pw");
  auto other = fake.add_user("other@x.y", "pw");
  // The other account's row is the newest of the three. Without the owner filter the list would
  // hold 3 rows and start with "theirs", not 2 rows starting with "new".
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

  // Rows come newest first, so index 1 is the one called "old".
  const std::string id = list["snapshots"][1]["id"];
  EXPECT_EQ(ordered("cloud_backup_delete", {{"id", id}}), R"({"ok":true,"message":"已删除云端备份"})");
  const auto deleted = fake.requests_to("/rest/v1/cloud_snapshots").back();
  // The delete names both the row and its owner, so an id that belongs to another account would
  // match nothing.
  EXPECT_EQ(deleted.query, "id=eq." + id + "&owner_user_id=eq." + me.id);
  EXPECT_FALSE(deleted.headers.count("content-type"));
  EXPECT_FALSE(deleted.headers.count("prefer"));
  EXPECT_EQ(fake.snapshots().size(), 2u);
  // An id from the front end that is no UUID never becomes a filter.
  const int before = fake.count("/rest/v1/cloud_snapshots");
  // Pasted into the query as it stands, this id would add a second condition, owner_user_id=neq.0,
  // next to the real owner filter. It has to be refused as an id before a query is built.
  EXPECT_EQ(ok("cloud_backup_delete", {{"id", "x&owner_user_id=neq.0"}})["error"], "invalid_id");
  EXPECT_EQ(fake.count("/rest/v1/cloud_snapshots"), before);
}

TEST_F(CloudCommandsTest, ABackupGoesUpSealedAndComesBackOverTheStores) {
  auto me = fake.add_user("me@x.y", "pw");
  sign_in("me@x.y", "pw");
  // The node's password serves as a marker: it must not be readable in the uploaded blob, and it
  // must be back in the node store after the restore.
  ok("import_nodes", {{"nodes", Json::array({{{"id", "n1"}, {"name", "a"}, {"type", "trojan"}, {"server", "a.example"},
                                               {"port", 443}, {"password", "node-secret"}}})}});
  EXPECT_EQ(ordered("cloud_backup_upload"),
            R"({"ok":false,"error":"no_passphrase","message":"请先在账号页设置备份密码：云端备份以它加密，服务无法读取"})");
  EXPECT_TRUE(fake.snapshots().empty());
  ASSERT_EQ(ok("set_backup_passphrase", {{"passphrase", "correct horse"}})["set"], true);
  auto up = ok("cloud_backup_upload", {{"name", "  mine  "}});
  ASSERT_EQ(up["ok"], true) << up.dump();
  EXPECT_EQ(up["message"], "配置已备份到云端");
  EXPECT_EQ(up["snapshot"]["name"], "mine");
  ASSERT_EQ(fake.snapshots().size(), 1u);
  const std::string blob = fake.snapshots()[0].ciphertext;
  // This only rules out the password as plain text. The two decrypt calls below show which key
  // opens the blob and which does not.
  EXPECT_EQ(blob.find("node-secret"), std::string::npos);
  // What the service knows (the account's id and the label) no longer opens it.
  EXPECT_EQ(backup::decrypt(backup::kDefaultLabel, me.id, blob).error().code, "passphrase_required");
  auto plain = backup::decrypt_with_passphrase("correct horse", blob);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(Json::parse(plain.value())["device"], "TEST-PC");

  // Without a name, and with null, the device's name and the minute.
  for (const Json& args : {Json::object(), Json{{"name", nullptr}}, Json{{"name", "   "}}}) {
    auto r = ok("cloud_backup_upload", args);
    ASSERT_EQ(r["ok"], true) << r.dump();
    // rfind with position 0 can only match at the start, so this is a prefix test. It stops at the
    // "20" of the year and so does not depend on the clock.
    EXPECT_EQ(r["snapshot"]["name"].get<std::string>().rfind("TEST-PC · 20", 0), 0u) << r.dump();
  }

  // Emptying the node store makes the restore visible: the count can only return to 1 if the
  // backup was really applied.
  ok("delete_node", {{"id", "n1"}});
  ASSERT_EQ(st().node_store->node_count(), 0u);
  // Without the snapshot that would undo it, the restore does not go ahead.
  {
    // The braces bound the fault. It must be gone before the restore further down, which has to
    // write its own snapshot to succeed.
    FailStoreWrites fail(ENOSPC, "snapshots.json");
    auto refused = ok("cloud_backup_restore", {{"id", up["snapshot"]["id"]}});
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_NE(refused["message"].get<std::string>().find(std::strerror(ENOSPC)), std::string::npos) << refused.dump();
  }
  EXPECT_EQ(st().node_store->node_count(), 0u);
  // The empty check comes first because indexing an empty list is undefined. Either way, the
  // refused restore must not have left its snapshot in front.
  EXPECT_TRUE(st().snapshot_store->list().empty() || st().snapshot_store->list()[0].by != "云端恢复前");
  // Unlike ok, call keeps the outer wrapper. The outer "ok" says the command ran, the inner one
  // says the restore worked.
  auto back = call("cloud_backup_restore", {{"id", up["snapshot"]["id"]}});
  ASSERT_TRUE(back.contains("ok")) << back.dump();
  EXPECT_EQ(back["ok"]["ok"], true) << back.dump();
  EXPECT_EQ(back["ok"]["name"], "mine");
  EXPECT_EQ(back["ok"]["message"], "已从云端恢复配置（原配置已自动快照）");
  EXPECT_EQ(back["ok"]["summary"].get<std::string>().rfind("节点 1，策略 ", 0), 0u) << back.dump();
  ASSERT_EQ(st().node_store->node_count(), 1u);
  EXPECT_EQ(st().node_store->list_nodes()[0].password, "node-secret");
  EXPECT_EQ(st().snapshot_store->list()[0].by, "云端恢复前");

  // A missing id is an error of the call itself, not a result with ok set to false.
  EXPECT_TRUE(call("cloud_backup_restore", Json::object()).contains("err"));
}

// Every stored row here belongs to the signed-in account, so the owner filter lets it through and
// the refusal has to come from the content. Only the last case has no row at all.
TEST_F(CloudCommandsTest, ARestoreRefusesWhatIsNotThisAccountsBackup) {
  auto me = fake.add_user("me@x.y", "pw");
  sign_in("me@x.y", "pw");
  const std::string before = util::dump_compact(h->call("get_settings", Json::object()));
  // One digit short of a full UUID: appending "1" gives the id ending in 000000000001.
  const std::string mine = "00000000-0000-4000-8000-00000000000";
  // Same label, different account id, so the id alone is what makes decryption fail.
  auto other = backup::encrypt(backup::kDefaultLabel, "00000000-0000-4000-8000-0000000000ff", R"({"stores":{}})");
  auto garbled = backup::encrypt(backup::kDefaultLabel, me.id, "not json");
  // Decrypts and parses as JSON, so it gets as far as applying, where a node with nothing but an
  // id is refused.
  auto malformed = backup::encrypt(backup::kDefaultLabel, me.id, R"({"stores":{"nodes":[{"id":"x"}]}})");
  fake.add_snapshot({mine + "1", me.id, "made for another account", other.value(), "2026"});
  fake.add_snapshot({mine + "2", me.id, "garbled", garbled.value(), "2026"});
  fake.add_snapshot({mine + "3", me.id, "malformed", malformed.value(), "2026"});
  // A single trailing newline is enough for the base64 step to refuse the blob. The error code
  // matches the first case, but the message tells them apart.
  fake.add_snapshot({mine + "4", me.id, "altered", other.value() + "\n", "2026"});
  struct Case {
    std::string id;
    const char* error;
    const char* message_start;
  } cases[] = {
      {mine + "1", "decrypt", "解密失败：备份不属于当前账号或数据已损坏"},
      {mine + "2", "bad_bundle", "备份包解析失败: "},
      {mine + "3", "apply_failed", "恢复失败: 解析备份字段 nodes 失败: "},
      {mine + "4", "decrypt", "云端备份数据损坏（base64 解码失败）"},
      {mine + "5", "not_found", "云端备份不存在或已被删除"},
  };
  for (const auto& c : cases) {
    auto r = ok("cloud_backup_restore", {{"id", c.id}});
    EXPECT_EQ(r["ok"], false) << c.id;
    EXPECT_EQ(r["error"], c.error) << r.dump();
    EXPECT_EQ(r["message"].get<std::string>().rfind(c.message_start, 0), 0u) << r.dump();
  }
  // Checked after all five cases: even the one that failed while applying leaves the settings as
  // they were and no snapshot behind.
  EXPECT_EQ(util::dump_compact(h->call("get_settings", Json::object())), before);
  EXPECT_TRUE(st().snapshot_store->list().empty());
}

TEST_F(CloudCommandsTest, AnotherDeviceIsAskedForThePassphraseAndKeepsIt) {
  auto me = fake.add_user("me@x.y", "pw");
  sign_in("me@x.y", "pw");
  EXPECT_EQ(ok("backup_passphrase_status"), (Json{{"set", false}}));
  EXPECT_EQ(call("set_backup_passphrase", {{"passphrase", "short"}})["err"], "备份密码至少需要 8 个字符");
  // count is used because operator[] on the map would create the very entry whose absence is being
  // checked.
  EXPECT_FALSE(secrets->entries.count(backup::kPassphraseEntry));
  ok("set_backup_passphrase", {{"passphrase", "correct horse"}});
  EXPECT_EQ(secrets->entries[backup::kPassphraseEntry], "correct horse") << "its own credential entry";
  EXPECT_EQ(ok("backup_passphrase_status"), (Json{{"set", true}}));
  const std::string id = ok("cloud_backup_upload")["snapshot"]["id"];
  for (const auto& s : fake.snapshots()) EXPECT_EQ(s.ciphertext.find("correct horse"), std::string::npos);

  // The other device has no passphrase of its own yet.
  EXPECT_EQ(ok("set_backup_passphrase", {{"passphrase", ""}})["set"], false);
  EXPECT_FALSE(secrets->entries.count(backup::kPassphraseEntry));
  const std::string before = util::dump_compact(h->call("get_settings", Json::object()));
  // A passphrase left out and an empty one must get the same answer; only a wrong one counts as a
  // bad passphrase.
  struct Case {
    Json args;
    const char* error;
    const char* message;
  } cases[] = {
      {{{"id", id}}, "passphrase_required", "此备份由备份密码加密，请输入备份密码"},
      {{{"id", id}, {"passphrase", ""}}, "passphrase_required", "此备份由备份密码加密，请输入备份密码"},
      {{{"id", id}, {"passphrase", "wrong horse"}}, "bad_passphrase", "备份密码错误，或备份数据已损坏"},
  };
  for (const auto& c : cases) {
    auto r = ok("cloud_backup_restore", c.args);
    // The whole object is compared, so a refusal may not carry extra fields such as
    // passphraseSaved or a notice.
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", c.error}, {"message", c.message}})) << c.args.dump();
  }
  EXPECT_EQ(util::dump_compact(h->call("get_settings", Json::object())), before);
  EXPECT_TRUE(st().snapshot_store->list().empty()) << "nothing restored, nothing snapshotted";
  // Nothing is stored at this point, so the typed passphrase that opens the backup is saved and
  // reported as saved.
  auto r = ok("cloud_backup_restore", {{"id", id}, {"passphrase", "correct horse"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["passphraseSaved"], true);
  EXPECT_FALSE(r.contains("notice"));
  EXPECT_EQ(secrets->entries[backup::kPassphraseEntry], "correct horse");
  // Kept: the next restore and backup need nothing typed.
  EXPECT_EQ(ok("cloud_backup_restore", {{"id", id}})["ok"], true);
  // A passphrase of this device's own is not replaced by one typed for a restore.
  ok("set_backup_passphrase", {{"passphrase", "this device's own"}});
  auto typed = ok("cloud_backup_restore", {{"id", id}, {"passphrase", "correct horse"}});
  EXPECT_EQ(typed["ok"], true) << typed.dump();
  // When nothing was saved the field is absent, not false.
  EXPECT_FALSE(typed.contains("passphraseSaved"));
  EXPECT_EQ(secrets->entries[backup::kPassphraseEntry], "this device's own");
}

TEST_F(CloudCommandsTest, ABackupMadeTheOldWayStillRestoresWithANotice) {
  auto me = fake.add_user("me@x.y", "pw");
  sign_in("me@x.y", "pw");
  const std::string id = "00000000-0000-4000-8000-000000000001";
  // The old format is sealed with the label and the account id alone, so it restores here although
  // no passphrase was ever set.
  auto old = backup::encrypt(backup::kDefaultLabel, me.id, util::dump_compact(backup_bundle::build_bundle(st())));
  fake.add_snapshot({id, me.id, "old", old.value(), "2026"});
  auto r = ok("cloud_backup_restore", {{"id", id}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["notice"], "此备份为旧格式，云端服务可以读取其内容；设置备份密码后重新备份，即改为只有你能解密");
  EXPECT_FALSE(r.contains("passphraseSaved"));
  // A format this build does not know is refused, not guessed at.
  fake.add_snapshot({"00000000-0000-4000-8000-000000000002", me.id, "new", "v3:" + old.value(), "2026"});
  EXPECT_EQ(ok("cloud_backup_restore", {{"id", "00000000-0000-4000-8000-000000000002"}})["message"],
            "云端备份格式版本过新，请升级 Zephlin 后再恢复");
}

TEST_F(CloudCommandsTest, ABackupWithoutADeviceNameIsThisMachinesAtTheMinute) {
  // Called directly and without signing in. The name then starts with a generic word for this
  // machine, where the signed-in upload test sees TEST-PC.
  const std::string name = commands::cloud::default_snapshot_name(st());
  const std::string prefix = "本机 · ";
  // Has to stop the test on failure, since substr throws if the name is shorter than the prefix.
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  const std::string stamp = name.substr(prefix.size());
  // Ten characters of date, a space and five of time make 16, with no seconds.
  ASSERT_EQ(stamp.size(), 16u) << name;
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})"))) << name;
}

TEST_F(CloudCommandsTest, AnUploadPastThePlansLimitIsRefused) {
  auto me = fake.add_user("me@x.y", "pw");
  sign_in("me@x.y", "pw");
  fake.add_snapshot({"", me.id, "one", "c1", "2026"});
  fake.add_snapshot({"", me.id, "two", "c2", "2026"});
  const auto limit = ok("get_devices")["sync"]["limits"]["cloudBackups"].get<int>();
  // Starts at 2 because two rows exist already: with a limit of 5 it adds three. The account then
  // sits exactly at the limit, and one more upload must be refused.
  for (int i = 2; i < limit; ++i) fake.add_snapshot({"", me.id, "more", "c", "2026"});
  // No passphrase is set here either, yet the answer is the limit and not no_passphrase, so the
  // limit is checked first.
  EXPECT_EQ(ordered("cloud_backup_upload"),
            R"({"ok":false,"error":"backup_limit_reached","message":"云端备份已达套餐上限（)" + std::to_string(limit) +
                R"( 条），请先删除旧备份"})");
}

TEST_F(CloudCommandsTest, TheUpdateCheckAsksTheFeed) {
  // The tag's leading "v" must not disturb the comparison with 1.0.8, and it is kept in
  // latestVersion.
  fake.set_release({200, R"({"tag_name":"v1.2.0","html_url":"https://r"})"}, {404, "{}"});
  EXPECT_EQ(ordered("check_update"),
            R"({"ok":true,"currentVersion":"1.0.8","hasUpdate":true,"latestVersion":"v1.2.0","url":"https://r"})");
}

}  // namespace
}  // namespace zephlin::test
