// verify_connection asks the IP-echo service through the mixed port; here a loopback proxy stands
// in for the kernel's mixed inbound and a loopback server for the echo service.
#include <httplib.h>

#include "commands/connection/connection_fixture.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"

namespace zephlin::test {
namespace {

using Json = util::Json;

TEST_F(ConnectionTest, VerifyGoesThroughTheMixedPort) {
  int status = 200;
  std::string body = " 203.0.113.7\n";
  test::LoopbackHttpServer echo([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      r.set_content(body, "text/plain");
    });
  });
  test::LoopbackProxy mixed;
  echo_url = echo.url("/");
  start();
  // The port of the configuration the kernel runs, whatever the setting says.
  set_setting("mixedPort", 7890);
  ASSERT_TRUE(connect_config(kernel_config(mixed.port())).contains("ok"));
  struct Case {
    int status;
    std::string body;
    Json answer;
  };
  const std::vector<Case> cases = {
      {200, " 203.0.113.7\n",
       {{"ok", true}, {"proxyIp", "203.0.113.7"}, {"proxyPort", mixed.port()}, {"proxyRequired", true}, {"verified", true}}},
      {200, "", {{"ok", true}, {"proxyIp", ""}, {"proxyPort", mixed.port()}, {"proxyRequired", true}, {"verified", false}}},
      {500, "x",
       {{"ok", true}, {"proxyPort", mixed.port()}, {"proxyRequired", true},
        {"reason", "无法完成外部 IP 验证，请打开浏览器访问 IP 查询网站确认"}, {"verified", false}}},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    EXPECT_EQ(ok("verify_connection"), c.answer) << c.status << " " << c.body;
  }
  auto targets = mixed.targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), echo.url("/")) << "the check went through the local proxy";
}

}  // namespace
}  // namespace zephlin::test
