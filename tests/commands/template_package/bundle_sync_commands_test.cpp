// Template packages pushed to and pulled from a real WebDAV server and a cloud-sync address; the
// password and the token live in the credential store.
#include <httplib.h>

#include "commands/cloud/cloud_commands_fixture.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/rclone_webdav.hpp"

namespace zephlin::test {
namespace {

class BundleSyncCommandsTest : public CloudCommandsTest {
 protected:
  BundleSyncCommandsTest() : dav("alice", "s3cret") {
    h.reset();
    AppServices s = test_services(dir.path(), &log);
    s.secrets = secrets;
    s.http = platform::make_curl_http_client({dav.ca_file(), {}});
    h = std::make_unique<app::Headless>(std::move(s));
  }
  void settings(const Json& patch) { ASSERT_TRUE(call("update_settings", {{"patch", patch}}).contains("ok")); }
  RcloneWebdav dav;
};

TEST_F(BundleSyncCommandsTest, WebdavPushThenPullWithTheStoredPassword) {
  ASSERT_TRUE(dav.running()) << dav.log();
  EXPECT_EQ(call("webdav_push_profile")["err"], "未配置 WebDAV 地址");
  settings({{"webdavUrl", dav.url("/zephlin.json")}, {"webdavUser", "alice"}, {"webdavPassword", "s3cret"}});
  // The password is a reference in settings.json, its value in the credential store.
  EXPECT_EQ(read_file(dir / "settings.json").find("s3cret"), std::string::npos);
  EXPECT_EQ(secrets->entries["settings:webdavPassword"], "s3cret");
  auto pushed = call("webdav_push_profile");
  ASSERT_TRUE(pushed.contains("ok")) << pushed.dump();
  EXPECT_EQ(pushed["ok"]["status"], 201);
  EXPECT_TRUE(std::filesystem::exists(dav.root() / "zephlin.json"));
  auto pulled = call("webdav_pull_profile");
  // An export without templates cannot be imported: the import's own answer comes back.
  if (pulled.contains("err")) EXPECT_EQ(pulled["err"], "配置包中没有路由模板");
  else EXPECT_EQ(pulled["ok"]["ok"], true);
}

TEST_F(BundleSyncCommandsTest, WebdavAnswersBecomeTheirTexts) {
  ASSERT_TRUE(dav.running()) << dav.log();
  settings({{"webdavUrl", dav.url("/missing/folder/z.json")}, {"webdavUser", "alice"}, {"webdavPassword", "s3cret"}});
  EXPECT_EQ(call("webdav_push_profile")["err"], "WebDAV 服务器返回 HTTP 404（父目录不存在，请在 WebDAV 上先创建路径）");
  EXPECT_EQ(call("webdav_pull_profile")["err"], "WebDAV 服务器返回 HTTP 404 Not Found");
  settings({{"webdavUrl", dav.url("/z.json")}, {"webdavUser", ""}});
  EXPECT_EQ(call("webdav_push_profile")["err"], "WebDAV 服务器返回 HTTP 401");
  settings({{"webdavUrl", "http://127.0.0.1:1/z.json"}, {"webdavUser", "alice"}});
  EXPECT_EQ(call("webdav_push_profile")["err"], "凭据只能通过 https 发送，请改用 https 地址");
}

TEST_F(BundleSyncCommandsTest, CloudSyncSendsItsTokenAndKnowsAnEmptyPlace) {
  std::mutex m;
  std::vector<std::string> auth;
  std::string stored;
  LoopbackHttpServer server(std::make_unique<httplib::SSLServer>(dav.cert_file().c_str(), dav.key_file().c_str()),
                            [&](httplib::Server& s) {
                              s.Put("/sync", [&](const httplib::Request& req, httplib::Response& res) {
                                std::lock_guard l(m);
                                auth.push_back(req.get_header_value("Authorization"));
                                stored = req.body;
                                res.status = 409;
                              });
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
  EXPECT_EQ(call("cloud_pull_profile")["err"], "云端还没有配置数据");
  EXPECT_EQ(call("cloud_push_profile")["err"], "云端返回 HTTP 409");
  std::lock_guard l(m);
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[0], "Bearer tok");
  EXPECT_NE(stored.find("zephlin-template-bundle"), std::string::npos);
  EXPECT_EQ(read_file(dir / "settings.json").find("\"tok\""), std::string::npos);
  // A WebDAV server answering 409 for a missing folder gets the same hint as one answering 404.
  settings({{"webdavUrl", server.url("/dav/z.json")}, {"webdavUser", "alice"}, {"webdavPassword", "pw"}});
  EXPECT_EQ(call("webdav_push_profile")["err"], "WebDAV 服务器返回 HTTP 409（父目录不存在，请在 WebDAV 上先创建路径）");
}

}  // namespace
}  // namespace zephlin::test
