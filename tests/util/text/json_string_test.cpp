#include "util/text/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zephlin::util::text {
namespace {

// Every byte that needs an escape or is not ASCII, at every place of texts around the word size,
// and the plain bytes beside the marked ones.
TEST(PlainJsonText, FindsEveryMarkedByteAtEveryPlace) {
  const char marked[] = {'\0', '\x01', '\x1f', '"', '\\', '\x80', '\xe6', '\xff'};
  const std::string plain_bytes = " !#[]~\x7f" "azAZ09";
  for (std::size_t size = 0; size <= 25; ++size) {
    std::string t(size, 'x');
    for (std::size_t i = 0; i < size; ++i) t[i] = plain_bytes[i % plain_bytes.size()];
    EXPECT_TRUE(is_plain_json_text(t)) << size;
    for (std::size_t at = 0; at < size; ++at)
      for (char c : marked) {
        std::string m = t;
        m[at] = c;
        EXPECT_FALSE(is_plain_json_text(m)) << "size " << size << " at " << at << " byte " << int(c);
      }
  }
  // A view into a longer text looks at its own bytes only.
  const std::string around = "ab\"cdefghijk\"";
  EXPECT_TRUE(is_plain_json_text(std::string_view(around).substr(3, 9)));
  EXPECT_TRUE(is_plain_json_text(std::string_view()));
}

}  // namespace
}  // namespace zephlin::util::text
