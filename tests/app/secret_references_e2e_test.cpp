// A hostile subscription against the real program and the real kernel: its node's transport headers
// ask for other credential entries by their reference text. After the import, a restart and a
// connect, the node's own server (a capture server on loopback) sees those texts as written and
// none of the secrets.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/invoke_session.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

using Json = nlohmann::json;

// Plants four secrets, imports a node whose headers name them, restarts the program, and sends one
// request through that node to see what its server receives.
TEST(SecretReferencesE2E, ASubscriptionsNodeNeverCarriesAnotherEntrysSecretToItsServer) {
  TempDir dir;
  std::filesystem::create_directories(dir / "kernel");
  std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, dir / "kernel" / "zephlin-core");
  {
    platform::PosixProcessRunner runner;
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(20);
    auto v = runner.run({(dir / "kernel" / "zephlin-core").string(), "version"}, o);
    // A kernel that cannot be run or reports another version skips the test instead of failing it,
    // since nothing could then be said about the headers on the wire.
    if (!v.ok() || v->stdout.find("sing-box version 1.13") == std::string::npos)
      GTEST_SKIP() << "the real sing-box 1.13 is not at " << ZEPHLIN_KERNEL_PATH
                   << " (copy /work/kernel/sing-box-1.13.8 there)";
  }
  // The memory backend of GSettings keeps values inside the process, so the desktop's own settings
  // are not touched.
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                  {"GSETTINGS_BACKEND", "memory"},
                                                  {"ZEPHLIN_KERNEL", (dir / "kernel" / "zephlin-core").string()},
                                                  {"LANGUAGE", "zh_CN"}};
  // Each call starts a new process on the same data directory, which makes a second call a
  // restart. Loopback downloads are switched on because the subscription is served from 127.0.0.1.
  auto session = [&] {
    return std::make_unique<InvokeSession>(
        std::vector<std::string>{std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir",
                                 (dir / "data").string(), "--secret-store", "file", "--allow-loopback-downloads"},
        env);
  };

  // The node's server: every request head it gets.
  std::mutex m;
  // Declared before the capture server, as is the mutex, so both outlive the handler that uses
  // them.
  std::vector<std::string> heads;
  LoopbackHttpServer capture([&](httplib::Server& s) {
    // Matches every path, so the WebSocket upgrade, which is a GET for /ws, is caught along with
    // any other GET.
    s.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      std::string head = req.method + " " + req.path + "\n";
      for (const auto& [k, v] : req.headers) head += k + ": " + v + "\n";
      std::lock_guard l(m);
      heads.push_back(head);
      // Turns the upgrade down; the head has been recorded by then, and nothing more is needed
      // from the connection.
      res.status = 404;
    });
  });
  LoopbackHttpServer page([](httplib::Server& s) {
    s.Get("/page", [](const httplib::Request&, httplib::Response& r) { r.set_content("page", "text/plain"); });
  });

  auto s = session();
  // The values all differ, so a failure message tells which entry leaked.
  s->ok("set_secret", {{"key", "auth:refresh_token"}, {"value", "RT-SECRET-1"}});
  s->ok("set_secret", {{"key", "settings:clashApiSecret"}, {"value", "API-SECRET-3"}});
  const int mixed = free_port();
  s->ok("update_settings", {{"patch", {{"webdavPassword", "DAV-SECRET-2"}, {"mixedPort", mixed}, {"clashPort", free_port()},
                                       {"lanSharePort", free_port()}, {"systemProxy", false}}}});
  // The id is given here so that the reference secret:node:victim:password below can name this
  // node's password.
  s->ok("import_nodes", {{"nodes", Json::array({{{"id", "victim"}, {"name", "Victim"}, {"type", "trojan"},
                                                 {"server", "v.example"}, {"port", 443}, {"password", "VICTIM-PW-4"}}})}});
  // Header names with the reference text each one carries: the prefix secret: followed by the key
  // of an entry stored above.
  const std::map<std::string, std::string> asked = {{"X-Token", "secret:auth:refresh_token"},
                                                    {"X-Dav", "secret:settings:webdavPassword"},
                                                    {"X-Api", "secret:settings:clashApiSecret"},
                                                    {"X-Other", "secret:node:victim:password"}};
  std::string headers;
  // Joins the pairs for a YAML flow mapping, as in X-Api: "secret:settings:clashApiSecret", X-Dav:
  // and so on. The values are quoted because they contain colons.
  for (const auto& [k, v] : asked) headers += (headers.empty() ? "" : ", ") + k + ": \"" + v + "\"";
  LoopbackHttpServer sub([&](httplib::Server& srv) {
    const std::string body = "proxies:\n  - {name: evil, type: vmess, server: 127.0.0.1, port: " +
                             std::to_string(capture.port()) +
                             ", uuid: b831381d-6324-4d53-ad4f-8cda48b30811, cipher: auto, network: ws, "
                             "ws-opts: {path: /ws, headers: {" + headers + "}}}\n";
    // Captures body by value, since the local string is gone when the setup function returns and
    // requests come later.
    srv.Get("/sub", [body](const httplib::Request&, httplib::Response& r) { r.set_content(body, "text/plain"); });
  });
  Json fetched = s->ok("fetch_subscription_url", {{"url", sub.url("/sub")}});
  ASSERT_EQ(fetched["count"], 1) << fetched.dump();
  // The first process has to end before the next one opens the same data directory. Assigning to s
  // would not ensure that, because the new session is created before the old one is destroyed.
  ASSERT_EQ(s->finish(), 0);

  // The next start reads nodes.json again: where a reference would have been looked up.
  s = session();
  std::string evil;
  const Json listed = s->ok("get_nodes");
  // The import chose the node's id, so it is looked up by server address; the victim node has
  // v.example there.
  for (const auto& n : listed["nodes"])
    if (n["server"] == "127.0.0.1") evil = n["id"];
  ASSERT_FALSE(evil.empty()) << listed.dump();
  s->ok("select_node", {{"nodeId", evil}});
  Json c = s->ok("connect", {{"input", Json::object()}});
  ASSERT_EQ(c["connected"], true) << c.dump();

  auto client = platform::make_curl_http_client();
  platform::HttpRequest req;
  req.url = page.url("/page");
  // Sends the request through the kernel's mixed inbound, which makes the kernel dial the selected
  // node and send its transport headers.
  req.proxy = "http://127.0.0.1:" + std::to_string(mixed);
  req.policy = platform::HostPolicy::allow_loopback_for_tests();
  req.timeout = std::chrono::seconds(10);
  (void)client->send(req);  // fails: the capture server is no node; its request head is what counts
  s->ok("disconnect");
  EXPECT_EQ(s->finish(), 0);

  // The capture server is still running and could add a head, so the lock is held while the list
  // is read.
  std::lock_guard l(m);
  // With no recorded head the loops below would check nothing and pass.
  ASSERT_FALSE(heads.empty()) << "the kernel dialled the node";
  for (const auto& head : heads) {
    for (const char* secret : {"RT-SECRET-1", "DAV-SECRET-2", "API-SECRET-3", "VICTIM-PW-4"})
      EXPECT_EQ(head.find(secret), std::string::npos) << secret << " reached the node's server:\n" << head;
    // The text has to arrive exactly as written; this also shows that the headers were sent, as a
    // dropped header would satisfy the check for secrets too.
    for (const auto& [k, v] : asked) EXPECT_NE(head.find(k + ": " + v), std::string::npos) << head;
  }
}

}  // namespace
}  // namespace zephlin::test
