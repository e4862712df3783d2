#include "util/text/ascii.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_member.hpp"

namespace zephlin::util::text {
namespace {

template <class T>
struct NumberCase {
  std::string text;
  std::optional<T> expected;
};

// The edges where a hand-written digit loop goes wrong: signs, empty text, the last value that fits
// and the first that does not.
TEST(AsciiNumbers, DecimalWithinTheType) {
  const std::vector<NumberCase<std::uint16_t>> digits = {
      {"0", 0}, {"065535", 65535}, {"65536", std::nullopt}, {"+1", std::nullopt}, {"-0", std::nullopt},
      {"", std::nullopt}, {"1 ", std::nullopt}, {"١", std::nullopt}};
  for (const auto& c : digits) EXPECT_EQ(parse_digits<std::uint16_t>(c.text), c.expected) << c.text;

  const std::vector<NumberCase<std::uint64_t>> u64 = {
      {"+7", 7}, {"+", std::nullopt}, {"++7", std::nullopt}, {"-7", std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt}};
  for (const auto& c : u64) EXPECT_EQ(parse_u64(c.text), c.expected) << c.text;

  const std::vector<NumberCase<std::int64_t>> i64 = {
      {"-5", -5}, {"+5", 5}, {"-0", 0}, {"+-5", std::nullopt}, {"-", std::nullopt}, {"--1", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt}};
  for (const auto& c : i64) EXPECT_EQ(parse_i64(c.text), c.expected) << c.text;
}

TEST(AsciiNumbers, HexWithinTheType) {
  const std::vector<NumberCase<std::uint16_t>> hex = {
      {"1F90", 0x1F90}, {"ffff", 0xFFFF}, {"10000", std::nullopt}, {"0x1", std::nullopt},
      {"+1", std::nullopt}, {"", std::nullopt}, {"g", std::nullopt}};
  for (const auto& c : hex) EXPECT_EQ(parse_hex<std::uint16_t>(c.text), c.expected) << c.text;
}

TEST(AsciiCase, LowerAndUpperTouchOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowered("HTTPS://Ä.Example"), "https://Ä.example");
  EXPECT_EQ(ascii_upper('z'), 'Z');
  EXPECT_EQ(ascii_upper('1'), '1');
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
}

TEST(JsonMember, TextOnlyFromAStringMember) {
  const Json o = {{"s", "x"}, {"n", 1}, {"z", nullptr}};
  EXPECT_EQ(text_member(o, "s"), "x");
  EXPECT_EQ(text_member(o, "n"), std::nullopt);
  EXPECT_EQ(text_member(o, "z"), std::nullopt);
  EXPECT_EQ(text_member(o, "missing"), std::nullopt);
  EXPECT_EQ(text_member(Json::array({"s"}), "s"), std::nullopt);
  EXPECT_EQ(text_member_or(o, "n", "fallback"), "fallback");
  EXPECT_EQ(text_member_or(Json("s"), "s"), "");
}

}  // namespace
}  // namespace zephlin::util::text
