// The browser callback's parameters, its loggable form and the page the browser gets.
#include "core/cloud/auth/browser_sign_in.hpp"

#include <gtest/gtest.h>

namespace zephlin::test {
namespace {

TEST(BrowserCallback, ParametersOfTheRequestTarget) {
  struct Case {
    const char* line;
    const char* name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"GET /oauth?code=abc&state=x HTTP/1.1\r\n", "code", "abc"},
      {"GET   /oauth?state=s&code=abc   HTTP/1.1\r\n", "code", "abc"},
      {"GET /oauth?code&x=1 HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /oauth?code=&x=1 HTTP/1.1\r\n", "code", ""},
      {"GET /oauth?x=1 HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /oauth HTTP/1.1\r\n", "code", std::nullopt},
      {"GET\r\n", "code", std::nullopt},
      {"GET /oauth?error_description=User%20denied HTTP/1.1", "error_description", "User denied"},
      {"GET /oauth?v=%E4%B8%AD+x%2 HTTP/1.1", "v", "中+x%2"},
      {"GET /oauth?v=%FF HTTP/1.1", "v", ""},
      {"GET /oauth?a=1?code=2 HTTP/1.1", "code", std::nullopt},
      {"GET /oauth?Code=1 HTTP/1.1", "code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::callback_param(c.line, c.name), c.want) << c.line;
}

TEST(BrowserCallback, TheLogSeesThePathOnly) {
  EXPECT_EQ(auth::loggable_request_line("GET /oauth?state=s&code=secret HTTP/1.1\r\n"), "GET /oauth");
  EXPECT_EQ(auth::loggable_request_line(""), "");
}

TEST(BrowserCallback, TheDonePageIsComplete) {
  const std::string page = auth::login_done_page();
  const auto split = page.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string body = page.substr(split + 4);
  EXPECT_EQ(body.size(), 204u);
  EXPECT_NE(page.find("content-length: 204\r\n"), std::string::npos);
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n", 0), 0u);
  EXPECT_NE(body.find("<h2>登录完成</h2>"), std::string::npos);
}

}  // namespace
}  // namespace zephlin::test
