// Template packages pushed to and pulled from a real WebDAV server and a cloud-sync address; the
// password and the token live in the credential store.
#include <httplib.h>

#include "commands/cloud/cloud_commands_fixture.hpp"
#include "core/cloud/backup/backup_crypto.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/rclone_webdav.hpp"

namespace zephlin::test {
namespace {

// Replaces the app the base fixture built with one whose HTTP client is real, so the commands
// under test go over TLS to a server on this machine. The data folder, log and credential store
// stay the base's, which lets a test compare an answer with the files and entries behind it.
class BundleSyncCommandsTest : public CloudCommandsTest {
 protected:
  BundleSyncCommandsTest() : dav("alice", "s3cret") {
    // The first app has to end before another is built over the same folder, or two would hold the
    // same files at once.
    h.reset();
    AppServices s = test_services(dir.path(), &log);
    s.secrets = secrets;
    // The client gets the test server's CA file so that it can verify the certificate. The
    // loopback server further down reuses this certificate for the same reason.
    s.http = platform::make_curl_http_client({dav.ca_file(), {}});
    h = std::make_unique<app::Headless>(std::move(s));
  }
  // A failed assertion here leaves only this helper; the calling test runs on with the old
  // settings.
  void settings(const Json& patch) { ASSERT_TRUE(call("update_settings", {{"patch", patch}}).contains("ok")); }
  // Built after the base and before the constructor body, so its CA file is there when the client
  // is made.
  RcloneWebdav dav;
};

TEST_F(BundleSyncCommandsTest, WebdavPushThenPullWithTheStoredPassword) {
  ASSERT_TRUE(dav.running()) << dav.log();
  // Neither an address nor a passphrase is set yet, and the address is the one complained about,
  // so it is checked first.
  EXPECT_EQ(call("webdav_push_profile")["err"], "未配置 WebDAV 地址");
  settings({{"webdavUrl", dav.url("/zephlin.json")}, {"webdavUser", "alice"}, {"webdavPassword", "s3cret"}});
  // The password is a reference in settings.json, its value in the credential store.
  EXPECT_EQ(read_file(dir / "settings.json").find("s3cret"), std::string::npos);
  EXPECT_EQ(secrets->entries["settings:webdavPassword"], "s3cret");
  // The node carries a password, a token inside its source address and a host name, three values
  // searched for later in what the server holds.
  ASSERT_TRUE(call("import_nodes", {{"nodes", Json::array({{{"id", "n1"}, {"name", "N"}, {"type", "trojan"},
                                                             {"server", "n.example"}, {"port", 443},
                                                             {"password", "node-secret"},
                                                             {"source", "https://sub.example/s?token=sub-token"}}})}})
                  .contains("ok"));
  // Nothing leaves without the passphrase that seals it.
  EXPECT_EQ(call("webdav_push_profile")["err"], "请先在账号页设置备份密码：同步的配置以它加密，服务器无法读取");
  // Looking in the server's own folder shows that the refusal came before an upload, not after
  // one.
  EXPECT_FALSE(std::filesystem::exists(dav.root() / "zephlin.json"));
  ASSERT_TRUE(call("set_backup_passphrase", {{"passphrase", "sync passphrase"}}).contains("ok"));
  auto pushed = call("webdav_push_profile");
  ASSERT_TRUE(pushed.contains("ok")) << pushed.dump();
  // 201 is the server's own status for a created file, handed on in the answer.
  EXPECT_EQ(pushed["ok"]["status"], 201);
  // What the server holds, read back from its own folder: sealed, no secret in it.
  const std::string held = read_file(dav.root() / "zephlin.json");
  // rfind with position 0 can match only at the very start, so this is a prefix test: "v2:abc"
  // gives 0, "xv2:" gives npos.
  EXPECT_EQ(held.rfind("v2:", 0), 0u) << held.substr(0, 80);
  // The last word is the package's own kind marker. Its absence shows that the whole document is
  // sealed, not just the secret fields.
  for (const char* secret : {"node-secret", "sub-token", "s3cret", "n.example", "zephlin-template-bundle"})
    EXPECT_EQ(held.find(secret), std::string::npos) << secret;
  // Decrypting outside the app proves that the passphrase alone opens the file, with nothing else
  // from this installation needed.
  auto opened = backup::decrypt_with_passphrase("sync passphrase", held);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_NE(opened.value().find("node-secret"), std::string::npos) << "the package itself is whole";
  auto pulled = call("webdav_pull_profile");
  // An export without templates cannot be imported: the import's own answer comes back, so it opened.
  EXPECT_EQ(pulled["err"], "配置包中没有路由模板") << pulled.dump();

  // A wrong passphrase here, and a package in the clear the server put there itself, import nothing.
  ASSERT_TRUE(call("set_backup_passphrase", {{"passphrase", "another passphrase"}}).contains("ok"));
  // The file on the server is still sealed with the first passphrase, so the new one cannot open
  // it.
  EXPECT_EQ(call("webdav_pull_profile")["err"], "备份密码错误，或备份数据已损坏");
  {
    // Written through the server, as the server itself could.
    const std::string base = dav.url("");
    // The port is whatever follows the last colon of the base address; stoi stops at the first
    // character that is no digit, so a trailing slash does no harm.
    httplib::SSLClient put("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
    put.set_ca_cert_path(dav.ca_file().c_str());
    put.set_basic_auth("alice", "s3cret");
    // This package has a readable template, so the pull cannot fail for lack of one as it did
    // above. Being unsealed is what is left to refuse.
    auto r = put.Put("/zephlin.json",
                     R"({"kind":"zephlin-template-bundle","templates":[{"id":"tpl_x","name":"x","mode":"custom",)"
                     R"("ruleLayers":{},"importedAt":"","active":false}],"nodes":[{"id":"evil","name":"E",)"
                     R"("type":"socks","server":"evil.example","port":1}]})",
                     "application/json");
    ASSERT_TRUE(r && r->status / 100 == 2) << (r ? r->status : -1);
  }
  const std::string plain = call("webdav_pull_profile")["err"];
  EXPECT_EQ(plain.rfind("服务器上的配置未加密", 0), 0u) << plain;
  // The node's id and its host both contain the word, so one search of the whole list covers
  // either trace.
  EXPECT_EQ(call("get_nodes").dump().find("evil"), std::string::npos);
}

TEST_F(BundleSyncCommandsTest, WebdavAnswersBecomeTheirTexts) {
  ASSERT_TRUE(dav.running()) << dav.log();
  ASSERT_TRUE(call("set_backup_passphrase", {{"passphrase", "sync passphrase"}}).contains("ok"));
  // The passphrase is set before this; without it the push would stop at that refusal and never
  // reach the server.
  settings({{"webdavUrl", dav.url("/missing/folder/z.json")}, {"webdavUser", "alice"}, {"webdavPassword", "s3cret"}});
  // Push and pull meet the same 404 but word it differently: only an upload can fail because its
  // parent folder is missing.
  EXPECT_EQ(call("webdav_push_profile")["err"], "WebDAV 服务器返回 HTTP 404（父目录不存在，请在 WebDAV 上先创建路径）");
  EXPECT_EQ(call("webdav_pull_profile")["err"], "WebDAV 服务器返回 HTTP 404 Not Found");
  settings({{"webdavUrl", dav.url("/z.json")}, {"webdavUser", ""}});
  EXPECT_EQ(call("webdav_push_profile")["err"], "WebDAV 服务器返回 HTTP 401");
  // The refusal has to come from looking at the address: a connection tried on port 1 would end in
  // a different text.
  settings({{"webdavUrl", "http://127.0.0.1:1/z.json"}, {"webdavUser", "alice"}});
  EXPECT_EQ(call("webdav_push_profile")["err"], "凭据只能通过 https 发送，请改用 https 地址");
}

TEST_F(BundleSyncCommandsTest, CloudSyncSendsItsTokenAndKnowsAnEmptyPlace) {
  // The handlers run on the server's threads while the test reads on its own, so the mutex guards
  // both containers. All three are declared before the server and so outlive it.
  std::mutex m;
  std::vector<std::string> auth;
  std::string stored;
  LoopbackHttpServer server(std::make_unique<httplib::SSLServer>(dav.cert_file().c_str(), dav.key_file().c_str()),
                            [&](httplib::Server& s) {
                              // The body is kept even though the answer is a failure, so the test
                              // can still look at what was sent.
                              s.Put("/sync", [&](const httplib::Request& req, httplib::Response& res) {
                                std::lock_guard l(m);
                                auth.push_back(req.get_header_value("Authorization"));
                                stored = req.body;
                                res.status = 409;
                              });
                              // Takes no lock and records nothing, which matters for the last push
                              // of this test.
                              s.Put("/dav/z.json", [](const httplib::Request&, httplib::Response& res) { res.status = 409; });
                              s.Get("/sync", [&](const httplib::Request& req, httplib::Response& res) {
                                std::lock_guard l(m);
                                auth.push_back(req.get_header_value("Authorization"));
                                res.status = 404;
                              });
                            },
                            "https");
  EXPECT_EQ(call("cloud_pull_profile")["err"], "未配置云同步地址");
  settings({{"cloudSyncUrl", server.url("/sync")}, {"cloudSyncToken", "tok"}});
  ASSERT_TRUE(call("set_backup_passphrase", {{"passphrase", "sync passphrase"}}).contains("ok"));
  // The pull runs before the push, so auth[0] belongs to the GET and auth[1] to the PUT.
  EXPECT_EQ(call("cloud_pull_profile")["err"], "云端还没有配置数据");
  EXPECT_EQ(call("cloud_push_profile")["err"], "云端返回 HTTP 409");
  // Held until the test ends. The push below is still answered because its handler does not take
  // this mutex; a further request to /sync would block here.
  std::lock_guard l(m);
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[0], "Bearer tok");
  EXPECT_EQ(stored.rfind("v2:", 0), 0u) << "sealed as the backups are";
  // The quotes limit the search to a complete JSON string, so a longer word that contains these
  // letters does not count.
  EXPECT_EQ(read_file(dir / "settings.json").find("\"tok\""), std::string::npos);
  // A WebDAV server answering 409 for a missing folder gets the same hint as one answering 404.
  settings({{"webdavUrl", server.url("/dav/z.json")}, {"webdavUser", "alice"}, {"webdavPassword", "pw"}});
  EXPECT_EQ(call("webdav_push_profile")["err"], "WebDAV 服务器返回 HTTP 409（父目录不存在，请在 WebDAV 上先创建路径）");
}

}  // namespace
}  // namespace zephlin::test
