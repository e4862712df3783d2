/*
 * Checks which addresses openable_url accepts: a lower-case http or https scheme, a host, and no
 * blanks or control characters inside.
 */
#include <gtest/gtest.h>

#include "platform/url_opener.hpp"

namespace zephlin::platform {
namespace {

TEST(UrlOpener, OnlyPlainHttpAndHttpsAddresses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://zephlin.cloud/help", true}, {"http://example.com", true},   {" https://x \n", true},
      {"file:///etc/passwd", false},        {"javascript:alert(1)", false}, {"https://", false},
      {"https:///x", false},                {"-https://x", false},          {"https://a b", false},
      {"https://x\n/y", false},             {"https://x\x7f", false},       {"HTTPS://x", false},
      {"ftp://x", false},
  };
  for (const auto& c : cases) {
    auto r = openable_url(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (!r.ok()) {
      // Every refusal gives the same message, whatever the reason.
      EXPECT_EQ(r.error(), "仅允许打开 http/https 链接");
    }
  }
  // The table only checks acceptance; this shows that surrounding whitespace is trimmed from the
  // returned address.
  EXPECT_EQ(*openable_url(" https://x \n"), "https://x");
}

}  // namespace
}  // namespace zephlin::platform
