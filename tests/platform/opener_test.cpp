/*
 * Checks which addresses may be opened: a lowercase http or https scheme at the very start, a host
 * after it, and no space or newline.
 */
#include <gtest/gtest.h>

#include "platform/opener.hpp"

namespace zephlin::platform {
namespace {

TEST(Opener, OnlyPlainHttpAndHttpsAddresses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://zephlin.cloud/help", true}, {"http://example.com", true},   {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},        {"https://", false},            {"https:///x", false},
      {"-https://x", false},                 {"https://a b", false},         {"https://x\n", false},
      {"HTTPS://x", false},                  {"ftp://x", false},
  };
  // The address is printed on failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace zephlin::platform
