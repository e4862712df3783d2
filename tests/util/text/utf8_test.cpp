/*
 * Table tests for the UTF-8 helpers: repair of a whole text, decoding of the character at the
 * front of a text, and appending of a code point. The repair table also drives the validity check,
 * so one row pins both functions.
 */
#include "util/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephlin::util::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct LossyCase {
  std::string name;
  std::string input;
  std::string expected;
};

// One U+FFFD per maximal subpart, as the Unicode recommendation (and the usual lossy decoders) do.
TEST(Utf8Lossy, ReplacesMaximalSubparts) {
  // Some literals are split because a hex escape would swallow a following `b`. Bytes share one
  // U+FFFD while they could still begin a well-formed sequence: E4 BD before `x` gives one, but E0
  // needs A0 to BF next, so E0 80 80 gives three.
  const std::vector<LossyCase> cases = {
      {"ascii", "plain text", "plain text"},
      {"valid multibyte", "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80", "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", "a" + kFffd + "b"},
      {"two continuations", "\x80\xBF", kFffd + kFffd},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", kFffd + kFffd + kFffd + kFffd},
      {"overlong C0 pair is two", "\xC0\xAF", kFffd + kFffd},
      {"truncated three-byte is one", "\xE4\xBD" "x", kFffd + "x"},
      {"truncated four-byte is one", "\xF0\x9F\x98", kFffd},
      {"truncated at end", "ok\xE4", "ok" + kFffd},
      {"E0 overlong second byte", "\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"surrogate ED A0", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"F4 above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"F0 overlong", "\xF0\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"interrupted sequence keeps the next char", "\xE4\xBD" "\xE5\xA5\xBD", kFffd + "\xE5\xA5\xBD"},
      {"latin-1 text", "caf\xE9", "caf" + kFffd},
      {"embedded nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.name;
    // Repair alters ill-formed text and leaves valid text alone, so equality of input and expected
    // output doubles as the expected validity.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

TEST(Utf8Decode, ReportsValueAndLength) {
  struct Case {
    std::string input;
    char32_t value;
    std::size_t length;
    // Tells a genuine U+FFFD (EF BF BD) from a failed decode, which reports the same value.
    bool valid;
  };
  // On failure the length covers the truncated bytes, so E3 80 gives 2; empty input gives 0.
  const std::vector<Case> cases = {
      {"", 0, 0, false},
      {"A", U'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xE3\x80", 0xFFFD, 2, false},
      {"\xC3", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const DecodedChar d = decode_utf8(c.input);
    EXPECT_EQ(d.value, c.value) << c.input;
    EXPECT_EQ(d.length, c.length) << c.input;
    EXPECT_EQ(d.valid, c.valid) << c.input;
  }
}

TEST(Utf8Append, EncodesAndReplacesNonScalars) {
  // 0x7FF and 0x800 straddle the step from two bytes to three; 0x110000 is one past the last code
  // point.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'a', "a"},           {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"}, {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, kFffd},       {0x110000, kFffd},
  };
  for (const auto& [cp, expected] : cases) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, expected) << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace zephlin::util::text
