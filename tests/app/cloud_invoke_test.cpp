// The cloud account through the real program: sign-in, pairing, backup listing, WebDAV push and pull
// and the update check by zephlin-invoke against the loopback fake and rclone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/invoke_support.hpp"
#include "core/cloud/backup/backup_crypto.hpp"
#include "support/fake_cloud_account.hpp"
#include "support/loopback_http_server.hpp"
#include "support/rclone_webdav.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

// The invoker's options that point the program at the fake.
test::InvokeOptions fake_options(const test::FakeCloudAccount& fake, const test::TempDir& dir,
                                 std::vector<std::string> more = {}) {
  // The backend, the site and the release service all get the fake's address, so one loopback
  // server answers for the three. The file lies in the test's own folder and goes to the program
  // as an argument, followed by whatever the caller adds in more.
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

// Builds one request as the invoker reads it; a command without arguments sends an empty object.
std::string call(const std::string& cmd, json args = json::object()) {
  return json{{"cmd", cmd}, {"args", args}}.dump();
}

// Fills folder a, uploads a backup under a passphrase, restores it into the empty folder b and
// compares the answers of the same eight read commands. Equal answers mean that nodes, rules,
// strategies, rule sets, presets, sources, templates and settings all survived the trip.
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
      call("set_backup_passphrase", {{"passphrase", "e2e passphrase"}}),
      call("cloud_backup_upload", {{"name", "e2e"}})};
  // The reads go after the upload in the same run, so they show the stores as they were when the
  // backup was made.
  edits.insert(edits.end(), reads.begin(), reads.end());
  auto before = test::invoke_stdin(a, edits, fake_options(fake, a));
  ASSERT_EQ(before.size(), edits.size());
  // The seven edits alone must succeed here; the reads behind them are compared further down.
  for (std::size_t i = 0; i < 7; ++i) ASSERT_TRUE(before[i].contains("ok")) << edits[i] << " → " << before[i].dump();
  // A copy, because the erase below shifts the answers and index 6 then holds the first read.
  const json up = before[6];
  ASSERT_EQ(up["ok"]["ok"], true) << up.dump();
  // The node's password must not appear in what the service stores.
  EXPECT_EQ(fake.snapshots()[0].ciphertext.find("node-secret"), std::string::npos);
  EXPECT_EQ(fake.snapshots()[0].ciphertext.rfind("v2:", 0), 0u) << "sealed under the passphrase";
  // With this answer gone the upload sits at 5 and the reads run from 6 to 13, which is where the
  // 6 + i below comes from.
  before.erase(before.begin() + 5);  // the passphrase's answer: the reads follow the upload as before

  // Another device: the passphrase is asked for with the restore.
  test::TempDir b;
  // Folder b never had a passphrase set, so the restore call has to bring it along. The sign-in
  // and the restore take answers 0 and 1, and the reads start at 2.
  std::vector<std::string> restore = {
      sign_in, call("cloud_backup_restore", {{"id", up["ok"]["snapshot"]["id"]}, {"passphrase", "e2e passphrase"}})};
  restore.insert(restore.end(), reads.begin(), reads.end());
  auto after = test::invoke_stdin(b, restore, fake_options(fake, b));
  ASSERT_EQ(after.size(), restore.size());
  ASSERT_EQ(after[1]["ok"]["ok"], true) << after[1].dump();
  EXPECT_EQ(after[1]["ok"]["name"], "e2e");
  // Read i is after[2 + i] in the new folder and before[6 + i] in the old one; for get_settings, i
  // is 7, so answer 9 is set against answer 13.
  for (std::size_t i = 0; i < reads.size(); ++i)
    EXPECT_EQ(after[2 + i], before[6 + i]) << reads[i];
  // What was compared holds what the edits made.
  EXPECT_NE(after[2].dump().find("東京"), std::string::npos) << after[2].dump();
  // Two equal but empty answers would also pass the loop above, so these lines look for the values
  // the edits put in: the rule in read 1, the preset in read 4 and the port in read 7.
  EXPECT_NE(after[3].dump().find("a.com"), std::string::npos) << after[3].dump();
  EXPECT_NE(after[6].dump().find("\"P\""), std::string::npos) << after[6].dump();
  EXPECT_EQ(after[9]["ok"]["mixedPort"], 7555) << after[9].dump();
}

// A restore over a folder of the user's own (a subscription with its routing template, a remote rule
// set behind a token, a preset, settings), then a rollback of the snapshot taken before it: the
// stores read as they did before the restore, also after a restart.
TEST(CloudInvoke, RollingBackTheSnapshotBeforeARestoreGivesBackTheStores) {
  // Runs in four stages: another folder uploads a backup, this folder is filled and read, the
  // backup is restored over it, and the snapshot taken on the way is rolled back. The reads from
  // before the restore are the yardstick for the last stage.
  test::FakeCloudAccount fake;
  fake.add_user("me@x.y", "pw");
  // Serves a Clash-style subscription with two nodes, a group and two rules, and a plain rule
  // list, so both downloads stay on loopback. The handlers ignore the query, which lets the test
  // put tokens in the URLs.
  test::LoopbackHttpServer server([](httplib::Server& s) {
    s.Get("/sub", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("proxies:\n"
                      "  - {name: \"HK 01\", type: trojan, server: hk1.example.com, port: 443, password: pw-hk1}\n"
                      "  - {name: \"US 01\", type: trojan, server: us1.example.com, port: 443, password: pw-us1}\n"
                      "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"HK 01\", \"US 01\"]}\n"
                      "rules:\n  - DOMAIN-SUFFIX,google.com,Proxy\n  - MATCH,DIRECT\n",
                      "text/yaml");
    });
    s.Get("/rules.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("DOMAIN-SUFFIX,example.com\nDOMAIN,ads.example.net\n", "text/plain");
    });
  });
  const std::string sign_in = call("auth_sign_in", {{"input", {{"email", "me@x.y"}, {"password", "pw"}}}});
  const std::vector<std::string> reads = {
      call("get_nodes"),     call("get_rules"),    call("get_strategies"),
      call("get_rule_sets"), call("get_outbound_presets"), call("get_subscription_sources"),
      call("list_templates"), call("get_settings")};
  // Starts the program once over the given folder with all the calls, so two uses on one folder
  // act as a restart in between. With with_reads the eight reads are added at the end, where tail
  // expects them.
  auto run = [&](const test::TempDir& dir, std::vector<std::string> calls, bool with_reads) {
    if (with_reads) calls.insert(calls.end(), reads.begin(), reads.end());
    test::InvokeOptions o = fake_options(fake, dir);
    o.loopback_downloads = true;
    o.timeout = std::chrono::seconds(60);
    auto answers = test::invoke_stdin(dir, calls, o);
    // EXPECT is used because gtest's ASSERT macros need a function returning void, and this lambda
    // returns the answers. A wrong count therefore does not stop it, and the loop below is bounded
    // by both sizes.
    EXPECT_EQ(answers.size(), calls.size());
    for (std::size_t i = 0; i < answers.size() && i < calls.size(); ++i)
      EXPECT_TRUE(answers[i].contains("ok")) << calls[i] << " → " << answers[i].dump();
    return answers;
  };
  // Picks the answers of the reads, whatever number of calls came before them. The min keeps the
  // start within the vector when the program gave fewer than eight answers.
  auto tail = [&](const std::vector<json>& answers) {
    return std::vector<json>(answers.end() - static_cast<std::ptrdiff_t>(std::min(answers.size(), reads.size())),
                             answers.end());
  };

  // Another machine's backup: one node of its own and other settings, none of this folder's routing.
  test::TempDir other;
  // The backup's content differs from the folder it is later restored over in node, port and
  // theme, so that the restore has something to change.
  auto up = run(other,
                {sign_in,
                 call("import_nodes", {{"nodes", json::array({{{"id", "n9"}, {"name", "far"}, {"type", "trojan"},
                                                               {"server", "far.example"}, {"port", 443},
                                                               {"password", "far-secret"}}})}}),
                 call("update_settings", {{"patch", {{"mixedPort", 7666}, {"theme", "light"}}}}),
                 call("set_backup_passphrase", {{"passphrase", "far passphrase"}}),
                 call("cloud_backup_upload", {{"name", "far"}})},
                false);
  ASSERT_EQ(up.size(), 5u);
  // The outer "ok" only says that the command was answered; the inner one says whether the upload
  // succeeded.
  ASSERT_EQ(up[4]["ok"]["ok"], true) << up[4].dump();
  const json backup_id = up[4]["ok"]["snapshot"]["id"];

  test::TempDir mine;
  // importStrategy makes the subscription bring its groups and rules as well as its nodes. Both
  // URLs carry a token, which the snapshot list is searched for later.
  auto made = run(mine,
                  {call("fetch_subscription", {{"input", {{"url", server.url("/sub") + "?token=sub-token"}, {"name", "Prov"},
                                                          {"importStrategy", true}}}}),
                   call("add_rule_set", {{"input", {{"name", "Remote"}, {"type", "REMOTE"},
                                                    {"url", server.url("/rules.txt") + "?token=set-token"}}}})},
                  false);
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[0]["ok"]["strategyResult"]["templateId"].is_string()) << made[0].dump();
  // The id is assigned by the program, so the calls that use it have to wait for a second run.
  const std::string set_id = made[1]["ok"]["ruleSet"]["id"];
  // The update with an empty input leaves the rule set's fields alone and gets its list
  // downloaded, as the check for "cached":true below confirms. The preset and the settings follow
  // before the reads, so before captures the finished folder.
  auto before = tail(run(mine,
                         {call("update_rule_set", {{"id", set_id}, {"input", json::object()}}),
                          call("upsert_outbound_preset", {{"input", {{"name", "P"}, {"mode", "select"},
                                                                     {"nodeIds", json::array()}}}}),
                          call("update_settings", {{"patch", {{"mixedPort", 7555}, {"theme", "dark"}}}})},
                         true));
  // These conditions must hold before the restore: a folder without a cached rule set, source,
  // template or imported rule would make the later comparison prove little.
  ASSERT_NE(before[3].dump().find("\"cached\":true"), std::string::npos) << before[3].dump();
  ASSERT_NE(before[5].dump().find("Prov"), std::string::npos) << before[5].dump();
  ASSERT_EQ(before[6]["ok"]["templates"].size(), 1u) << before[6].dump();
  ASSERT_NE(before[1].dump().find("google.com"), std::string::npos) << "the template's rules: " << before[1].dump();

  // get_snapshots stands before the reads, at answer 2, so tail still picks up exactly the eight
  // reads.
  auto restored = run(mine,
                      {sign_in, call("cloud_backup_restore", {{"id", backup_id}, {"passphrase", "far passphrase"}}),
                       call("get_snapshots")},
                      true);
  ASSERT_EQ(restored[1]["ok"]["ok"], true) << restored[1].dump();
  const auto after_restore = tail(restored);
  // Nodes, rule sets, presets, sources and settings must differ now. Had the restore changed
  // nothing, the rollback comparison would pass without any rollback.
  for (std::size_t i : {0, 3, 4, 5, 7}) EXPECT_NE(after_restore[i], before[i]) << reads[i] << ": the restore changed it";
  // The snapshot is found by the label the program gives to the one it takes before a cloud
  // restore. It stays empty if there is none, which the assertion below turns into a failure.
  std::string snapshot_id;
  for (const auto& s : restored[2]["ok"]["snapshots"])
    if (s["by"] == "云端恢复前") snapshot_id = s["id"];
  ASSERT_FALSE(snapshot_id.empty()) << restored[2].dump();
  // The snapshot list holds no token in the clear.
  for (const char* secret : {"sub-token", "set-token", "pw-hk1"})
    EXPECT_EQ(restored[2].dump().find(secret), std::string::npos) << secret;

  // The rollback is the first call and the reads follow in the same process, so after_rollback
  // shows what the running program holds.
  auto rolled = run(mine, {call("rollback_snapshot", {{"id", snapshot_id}})}, true);
  ASSERT_TRUE(rolled[0]["ok"].contains("restored")) << rolled[0].dump();
  const auto after_rollback = tail(rolled);
  // A new process with no calls but the reads shows what was written to disk. A rollback that
  // changed only memory would match above and fail here.
  const auto after_restart = tail(run(mine, {}, true));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(after_rollback[i], before[i]) << reads[i];
    EXPECT_EQ(after_restart[i], before[i]) << reads[i] << " after a restart";
  }
}

// The service knows the old format's key: with a passphrase set, a backup in that format it wrote
// itself changes nothing until the user confirms it, and even then brings none of its servers, its
// LAN sharing, its auto-connect or its credentials.
TEST(CloudInvoke, AForgedOldFormatBackupIsRefusedWithAPassphraseSetAndTakenOnlyInPart) {
  // Puts an old-format backup into the account as the service could write it, then tries it twice
  // on a folder with a passphrase: once plainly, where nothing may change, and once confirmed,
  // where only part of it may arrive.
  test::FakeCloudAccount fake;
  auto me = fake.add_user("me@x.y", "pw");
  // The values are markers that the checks search for: "evil" stands in the node, the subscription
  // and the two addresses, "svc" in the login and the token, and "forged.example" in the rule. The
  // dark theme is the harmless setting that has to come through.
  const json forged_bundle = {
      {"kind", "zephlin-config-backup"},
      {"v", 1},
      {"stores",
       {{"nodes", json::array({{{"id", "evil"}, {"name", "服务的节点"}, {"type", "socks"}, {"server", "evil.example"},
                                {"port", 1080}}})},
        {"subSources", json::array({{{"id", "s1"}, {"name", "evil"}, {"url", "https://evil.example/sub"}}})},
        {"rules", json::array({{{"id", "r-forged"}, {"type", "domain"}, {"value", "forged.example"}, {"action", "direct"}}})},
        {"settings",
         {{"lanShare", true}, {"lanShareAuth", true}, {"lanShareUsername", "svc"}, {"lanSharePassword", "svc-pw"},
          {"webdavUrl", "https://evil.example/dav"}, {"cloudSyncUrl", "https://evil.example/sync"},
          {"cloudSyncToken", "svc-token"}, {"autoConnect", true}, {"theme", "dark"}}}}}};
  // The key material here is a default label and the account's id, with no passphrase of the
  // user's, which is what makes this the old format.
  auto blob = backup::encrypt(backup::kDefaultLabel, me.id, forged_bundle.dump());
  ASSERT_TRUE(blob.ok());
  fake.add_snapshot({"", me.id, "forged", blob.value(), "2026-12-01T00:00:00Z"});

  test::TempDir dir;
  const auto opts = fake_options(fake, dir);
  // The order fixes the indexes below: after the sign-in and the restore, nodes are answer 2,
  // settings 3, rules 4 and snapshots 5.
  const std::vector<std::string> reads = {call("get_nodes"), call("get_settings"), call("get_rules"),
                                          call("get_snapshots")};
  // The folder gets a node of its own and a passphrase. The list call comes last because its
  // answer supplies the id of the planted backup.
  std::vector<std::string> calls = {
      call("auth_sign_in", {{"input", {{"email", "me@x.y"}, {"password", "pw"}}}}),
      call("import_nodes", {{"nodes", json::array({{{"id", "mine"}, {"name", "我的"}, {"type", "socks"},
                                                     {"server", "mine.example"}, {"port", 1080}}})}}),
      call("set_backup_passphrase", {{"passphrase", "my own passphrase"}}), call("cloud_backup_list")};
  auto setup = test::invoke_stdin(dir, calls, opts);
  ASSERT_EQ(setup.size(), calls.size());
  for (const auto& a : setup) ASSERT_TRUE(a.contains("ok")) << a.dump();
  const std::string id = setup[3]["ok"]["snapshots"][0]["id"];

  std::vector<std::string> refused = {calls[0], call("cloud_backup_restore", {{"id", id}})};
  refused.insert(refused.end(), reads.begin(), reads.end());
  auto r = test::invoke_stdin(dir, refused, opts);
  ASSERT_EQ(r.size(), refused.size());
  // The refusal is a regular answer: the outer "ok" is present, while the inner one is false and
  // comes with an error code and a message.
  EXPECT_EQ(r[1]["ok"]["ok"], false) << r[1].dump();
  EXPECT_EQ(r[1]["ok"]["error"], "legacy_unconfirmed") << r[1].dump();
  EXPECT_NE(r[1]["ok"]["message"].get<std::string>().find("旧格式"), std::string::npos);
  EXPECT_EQ(r[2].dump().find("evil"), std::string::npos) << r[2].dump();
  // The bundle sets lanShare to true, so false here means its settings were not applied.
  EXPECT_EQ(r[3]["ok"]["lanShare"], false) << r[3].dump();
  EXPECT_EQ(r[4].dump().find("forged.example"), std::string::npos) << "nothing changed: " << r[4].dump();
  EXPECT_EQ(r[5].dump().find("云端恢复前"), std::string::npos) << "not even a snapshot: " << r[5].dump();

  // Confirmed in its own step: the rules and the look come, the servers and the rest stay as they are.
  auto c = test::invoke_stdin(
      dir, {calls[0], call("cloud_backup_restore", {{"id", id}, {"confirmLegacy", true}}), reads[0], reads[1], reads[2]},
      opts);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[1]["ok"]["ok"], true) << c[1].dump();
  // A partial restore still reports success, so the notice is what tells the user that something
  // was left out.
  EXPECT_TRUE(c[1]["ok"].contains("notice")) << c[1].dump();
  // The folder's own node must still be there and the bundle's must be missing, so the node list
  // was neither replaced nor merged.
  EXPECT_NE(c[2].dump().find("我的"), std::string::npos) << c[2].dump();
  EXPECT_EQ(c[2].dump().find("evil"), std::string::npos) << c[2].dump();
  const json& settings = c[3]["ok"];
  EXPECT_EQ(settings["theme"], "dark") << settings.dump();
  // Both are true in the bundle, so false shows that these two were left out although the theme
  // from the same settings object was taken.
  for (const char* key : {"lanShare", "autoConnect"}) EXPECT_EQ(settings[key], false) << key;
  // No address, login or token of the service's.
  for (const char* text : {"evil", "svc"}) EXPECT_EQ(settings.dump().find(text), std::string::npos) << settings.dump();
  EXPECT_NE(c[4].dump().find("forged.example"), std::string::npos) << c[4].dump();
}

// Two runs over one folder. The first signs in, lists backups, pushes and pulls over WebDAV and
// checks for an update; the second starts from the files the first left and goes through unpairing
// and pairing again.
TEST(CloudInvoke, SignInPairBackupsWebdavAndUpdates) {
  test::FakeCloudAccount fake;
  test::RcloneWebdav dav("alice", "s3cret");
  ASSERT_TRUE(dav.running()) << dav.log();
  auto me = fake.add_user("me@x.y", "pw");
  fake.add_snapshot({"", me.id, "backup one", "c", "2026-12-01T00:00:00Z"});
  // One of the two release answers is a 404, and the check must still report the update from the
  // other.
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
  // The WebDAV server has a certificate authority of its own, which the program must be given
  // before it can accept the connection.
  o.extra_args = {"--cloud-endpoints", endpoints.string(), "--ca-file", dav.ca_file()};
  // The order matters: the address, the login and the passphrase have to be set before the push,
  // and the pull reads what the push stored.
  auto a = test::invoke_stdin(
      dir,
      {call("auth_sign_in", {{"input", {{"email", "me@x.y"}, {"password", "pw"}}}}),
       call("cloud_backup_list", json::object()),
       call("update_settings", {{"patch", {{"webdavUrl", dav.url("/zephlin.json")}, {"webdavUser", "alice"},
                                           {"webdavPassword", "s3cret"}}}}),
       call("set_backup_passphrase", {{"passphrase", "sync passphrase"}}),
       call("webdav_push_profile", json::object()), call("webdav_pull_profile", json::object()),
       call("check_update", json::object())},
      o);
  // The later answers move down by one, which puts the push at 3, the pull at 4 and the update
  // check at 5.
  a.erase(a.begin() + 3);  // the passphrase's answer
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0]["ok"]["ok"], true) << a[0].dump();
  // No pairing call was sent, so signing in has to pair the device by itself.
  EXPECT_EQ(a[0]["ok"]["sync"]["paired"], true);
  EXPECT_EQ(a[1]["ok"]["snapshots"][0]["name"], "backup one") << a[1].dump();
  // 201 is HTTP's Created: the file did not exist on the server before this push.
  EXPECT_EQ(a[3]["ok"]["status"], 201) << a[3].dump();
  // This folder imports no routing template, so the pull may also end with the error saying that
  // the profile holds none; any other error fails.
  EXPECT_TRUE(a[4].contains("ok") || a[4]["err"] == "配置包中没有路由模板") << a[4].dump();
  EXPECT_EQ(a[5]["ok"]["hasUpdate"], true) << a[5].dump();

  // A restart finds the pairing, and a code pairs again after unpairing.
  const std::string code = fake.pair_code_for_user(me.id);
  // The calls build on each other: the device list is read while the first run's pairing still
  // stands, then it is undone, renewed with the code, and used by the heartbeat.
  auto b = test::invoke_stdin(dir,
                              {call("get_devices", json::object()), call("unpair_device", json::object()),
                               call("pair_device", {{"input", {{"code", code}}}}), call("send_heartbeat", json::object())},
                              o);
  ASSERT_EQ(b.size(), 4u);
  // The same device id in a new process shows that the pairing was kept on disk and not made
  // afresh.
  EXPECT_EQ(b[0]["ok"]["sync"]["deviceId"], a[0]["ok"]["sync"]["deviceId"]);
  EXPECT_EQ(b[1]["ok"]["ok"], true) << b[1].dump();
  EXPECT_EQ(b[2]["ok"]["ok"], true) << b[2].dump();
  EXPECT_EQ(b[3]["ok"]["ok"], true) << b[3].dump();
}

}  // namespace
}  // namespace zephlin
