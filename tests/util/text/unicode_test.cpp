#include "util/text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephlin::util::text {
namespace {

struct TrimCase {
  std::string name;
  std::string input;
  std::string both, start, end;
};

TEST(UnicodeTrim, RemovesWhiteSpaceProperty) {
  const std::string ideo = "\xE3\x80\x80";  // U+3000 IDEOGRAPHIC SPACE
  const std::string nbsp = "\xC2\xA0";
  const std::string nel = "\xC2\x85";
  const std::string zwsp = "\xE2\x80\x8B";  // not White_Space
  const std::string bom = "\xEF\xBB\xBF";   // not White_Space
  const std::vector<TrimCase> cases = {
      {"empty", "", "", "", ""},
      {"only spaces", " \t\r\n\v\f ", "", "", ""},
      {"ascii", "  a b  ", "a b", "a b  ", "  a b"},
      {"ideographic and nbsp", ideo + nbsp + "x" + nbsp + ideo, "x", "x" + nbsp + ideo, ideo + nbsp + "x"},
      {"next line", nel + "x" + nel, "x", "x" + nel, nel + "x"},
      {"zero width space stays", zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
      {"bom stays", bom + "x", bom + "x", bom + "x", bom + "x"},
      {"ill-formed bytes stop the trim", " \xA0 x \xE3\x80 ", "\xA0 x \xE3\x80", "\xA0 x \xE3\x80 ", " \xA0 x \xE3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.both) << c.name;
    EXPECT_EQ(trim_start(c.input), c.start) << c.name;
    EXPECT_EQ(trim_end(c.input), c.end) << c.name;
  }
}

// The ASCII shortcut of the trims and the base64 text decoder must never disagree with ICU.
TEST(UnicodeWhiteSpace, AsciiShortcutAgreesWithIcu) {
  for (int c = 0; c < 0x80; ++c) {
    const bool white = is_white_space(static_cast<char32_t>(c));
    EXPECT_EQ(is_ascii_white_space(static_cast<unsigned char>(c)), white) << c;
    const std::string padded = std::string(1, static_cast<char>(c)) + "x" + static_cast<char>(c);
    EXPECT_EQ(trim(padded), white ? "x" : padded) << c;
  }
}

struct CaseMapCase {
  std::string name;
  std::string input;
  std::string lower;
  std::string upper;
};

TEST(UnicodeCase, FullMappings) {
  const std::vector<CaseMapCase> cases = {
      {"ascii", "Hello-World_42", "hello-world_42", "HELLO-WORLD_42"},
      {"latin", "Ünïcödé", "ünïcödé", "ÜNÏCÖDÉ"},
      {"sharp s uppercases to two letters", "straße", "straße", "STRASSE"},
      {"ligature", "ﬁle", "ﬁle", "FILE"},
      {"dotted capital I lowercases to i and a combining dot", "İ", "i\xCC\x87", "İ"},
      {"final sigma", "ΟΔΟΣ ΣΑΣ", "οδος σας", "ΟΔΟΣ ΣΑΣ"},
      {"fullwidth", "ＡＢＣ", "ａｂｃ", "ＡＢＣ"},
      {"cjk unchanged", "剩余流量", "剩余流量", "剩余流量"},
      {"ill-formed bytes pass through", "A\xFF" "B\xCE", "a\xFF" "b\xCE", "A\xFF" "B\xCE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.name;
    EXPECT_EQ(to_upper(c.input), c.upper) << c.name;
  }
}

TEST(UnicodeWhiteSpace, Property) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {U' ', true},     {U'\t', true},    {0x85, true},   {0xA0, true},  {0x1680, true}, {0x2028, true},
      {0x3000, true},   {0x200B, false},  {0xFEFF, false}, {U'x', false}, {0x180E, false},
  };
  for (const auto& [cp, expected] : cases) EXPECT_EQ(is_white_space(cp), expected) << std::hex << static_cast<unsigned>(cp);
}

}  // namespace
}  // namespace zephlin::util::text
