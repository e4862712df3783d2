#include "util/text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/text/unicode.hpp"

namespace zephlin::util::text {
namespace {

struct DecodeCase {
  std::string name;
  std::string input;
  Base64Options options;
  std::optional<std::string> expected;  // no value: must fail
};

constexpr Base64Options kStd{};
constexpr Base64Options kUrl{Base64Alphabet::url_safe, Base64Padding::optional};
constexpr Base64Options kNoPad{Base64Alphabet::standard, Base64Padding::forbidden};
constexpr Base64Options kOptional{Base64Alphabet::standard, Base64Padding::optional};
constexpr Base64Options kSpaces{Base64Alphabet::standard, Base64Padding::required, true};
constexpr Base64Options kLooseBits{Base64Alphabet::standard, Base64Padding::required, false, true};

TEST(Base64Decode, Variants) {
  const std::vector<DecodeCase> cases = {
      {"empty", "", kStd, ""},
      {"rfc vectors", "Zm9vYmFy", kStd, "foobar"},
      {"one pad", "Zm9vYmE=", kStd, "fooba"},
      {"two pads", "Zm9vYg==", kStd, "foob"},
      {"required padding missing", "Zm9vYg", kStd, std::nullopt},
      {"optional padding absent", "Zm9vYg", kOptional, "foob"},
      {"optional padding present", "Zm9vYg==", kOptional, "foob"},
      {"optional padding not canonical", "Zm9vYg=", kOptional, std::nullopt},
      {"forbidden padding present", "Zm9vYg==", kNoPad, std::nullopt},
      {"forbidden padding absent", "Zm9vYg", kNoPad, "foob"},
      {"three pads", "Zg===", kOptional, std::nullopt},
      {"pad-only quantum", "Zm9v====", kStd, std::nullopt},
      {"single leftover character", "Zm9vY", kOptional, std::nullopt},
      {"padding inside", "Zg==Zg==", kStd, std::nullopt},
      {"url alphabet", "-_-_", kUrl, "\xFB\xFF\xBF"},
      {"standard chars refused by url alphabet", "+/+/", kUrl, std::nullopt},
      {"url chars refused by standard alphabet", "-_-_", kStd, std::nullopt},
      {"non-zero trailing bits (one pad)", "Zm9vYh==", kStd, std::nullopt},
      {"non-zero trailing bits (two pads)", "Zm9vYmF=", kStd, std::nullopt},
      {"trailing bits allowed on request", "Zm9vYh==", kLooseBits, "foob"},
      {"white space refused by default", "Zm9v YmFy", kStd, std::nullopt},
      {"white space skipped", " Zm9v\r\nYmFy\t\xE3\x80\x80", kSpaces, "foobar"},
      {"other characters", "Zm9v*mFy", kStd, std::nullopt},
      {"binary output", "AP8A", kStd, std::string("\x00\xFF\x00", 3)},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.input, c.options);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(r.ok()) << c.name;
    }
  }
}

TEST(Base64Decode, ErrorNamesTheFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9v*mFy", "invalid base64 character '*' at offset 4"},
      {"Zm9vYh==", "invalid base64: non-zero trailing bits at offset 5"},
      {"Zm9vY", "invalid base64 length 5"},
      {"Zg=", "invalid base64 padding"},
  };
  for (const auto& [input, message] : cases) {
    const auto r = base64_decode(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), message) << input;
  }
}

TEST(Base64Encode, RoundTrips) {
  struct Case {
    std::string bytes;
    Base64Alphabet alphabet;
    bool pad;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", Base64Alphabet::standard, true, ""},
      {"f", Base64Alphabet::standard, true, "Zg=="},
      {"fo", Base64Alphabet::standard, true, "Zm8="},
      {"foo", Base64Alphabet::standard, true, "Zm9v"},
      {"fo", Base64Alphabet::standard, false, "Zm8"},
      {"\xFB\xFF\xBF", Base64Alphabet::standard, true, "+/+/"},
      {"\xFB\xFF\xBF", Base64Alphabet::url_safe, false, "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes, c.alphabet, c.pad), c.text) << c.text;
    const Base64Options back{c.alphabet, c.pad ? Base64Padding::required : Base64Padding::forbidden};
    const auto decoded = base64_decode(c.text, back);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// The importers' lenient text decoding.
TEST(DecodeBase64Text, LenientForm) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string links = "ss://a@h:1\r\ntrojan://p@h:2";
  const std::vector<Case> cases = {
      {"padded", base64_encode(links), links},
      {"url-safe without padding", base64_encode("\xEF\xBF\xBE?\?>", Base64Alphabet::url_safe, false), "\xEF\xBF\xBE?\?>"},
      {"mixed alphabets", "Pz8-Pz8/", "?\?>?\?\?"},
      {"wrapped over lines", "c3M6Ly9h\nQGg6MQ==\n", "ss://a@h:1"},
      {"unicode white space inside", "c3M6\xE3\x80\x80Ly9h", "ss://a"},
      {"one padding char written", "YWI=", "ab"},
      {"padding missing", "YWI", "ab"},
      {"excess padding", "YWI==", std::nullopt},
      {"padding short of a quantum", "YQ=", "a"},
      {"padding past a quantum", "YQ===", std::nullopt},
      {"padding inside", "YQ==YQ==", std::nullopt},
      {"url-safe characters padded", "Pz8-Pz8_Pw==", "?\?>?\?\??"},
      {"single leftover character", "YWJjZ", std::nullopt},
      {"trailing bits set", "YWJ", std::nullopt},
      {"not utf-8", "/w", std::nullopt},
      {"not base64", "vless://x@y:1", std::nullopt},
      {"empty", "  ", ""},
  };
  for (const auto& c : cases) {
    const auto r = decode_base64_text(c.input);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(r.ok()) << c.name;
    }
  }
}

// Link lists, vmess payloads and shadowsocks user information as they arrive.
TEST(DecodeBase64Text, WhiteSpaceAndAlphabets) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},
      {" aGV\r\nsbG8\t", "hello"},
      {"aGV\u3000sbG8", "hello"},
      {"-_-_", std::nullopt},  // decodes to bytes that are not UTF-8
      {"8J-YgA", "\xf0\x9f\x98\x80"},
      {"5L2g5aW9", "你好"},
      {"5L2g5aW9\u00a0", "你好"},
      {"aGVsbG9=", std::nullopt},  // non-zero trailing bits
      {"aGVsbG8==", std::nullopt},
      {"a", std::nullopt},
      {"aGVs*G8=", std::nullopt},
      {"\xff", std::nullopt},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = decode_base64_text(c.text);
    EXPECT_EQ(r.ok(), c.decoded.has_value()) << c.text;
    if (r.ok() && c.decoded) {
      EXPECT_EQ(*r, *c.decoded) << c.text;
    }
  }
}

// A byte above ASCII at any place of a quantum, whole or partial, is seen by the UTF-8 check: a stray
// byte is refused and a well-formed character comes back as it was.
TEST(DecodeBase64Text, BytesAboveAsciiAtEveryPlace) {
  for (std::size_t length = 1; length <= 14; ++length)
    for (std::size_t at = 0; at < length; ++at) {
      std::string stray(length, 'a');
      stray[at] = '\xff';
      EXPECT_FALSE(decode_base64_text(base64_encode(stray)).ok()) << length << " " << at;
      EXPECT_FALSE(decode_base64_text(base64_encode(stray, Base64Alphabet::url_safe, false)).ok())
          << length << " " << at;
      std::string accented(length, 'a');
      accented.replace(at, 1, "\xC3\xA9");
      const auto r = decode_base64_text(base64_encode(accented));
      ASSERT_TRUE(r.ok()) << length << " " << at;
      EXPECT_EQ(*r, accented);
    }
}

// A character outside both alphabets is refused at any place of a long text, quanta read one or two at
// a time.
TEST(DecodeBase64Text, StrayCharacterAtEveryPlace) {
  const std::string text = base64_encode("0123456789abcdefghijklmn");
  for (std::size_t at = 0; at < text.size(); ++at)
    for (char stray : {'*', '.', '\x80'}) {
      std::string bad = text;
      bad[at] = stray;
      EXPECT_FALSE(decode_base64_text(bad).ok()) << at << " " << stray;
    }
  EXPECT_EQ(*decode_base64_text(text), "0123456789abcdefghijklmn");
}

// ASCII white space is decided without ICU: the two must agree on every ASCII byte.
TEST(DecodeBase64Text, AsciiWhiteSpaceAgreesWithUnicode) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string text = std::string("Zm") + static_cast<char>(c) + "9v";
    EXPECT_EQ(decode_base64_text(text).ok(), is_white_space(static_cast<char32_t>(c))) << c;
    const Base64Options spaces{Base64Alphabet::standard, Base64Padding::required, true};
    EXPECT_EQ(base64_decode(text, spaces).ok(), is_white_space(static_cast<char32_t>(c))) << c;
  }
}

TEST(Base64Decode, ErrorOffsetAnywhereInAQuantum) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*m9vYmFy", "invalid base64 character '*' at offset 0"},
      {"Zm9vYmF*", "invalid base64 character '*' at offset 7"},
      {"Zm9vY*==", "invalid base64 character '*' at offset 5"},
      {"Zm9vYm*=", "invalid base64 character '*' at offset 6"},
      {"Zm9v\x80mFy", "invalid base64 character byte 0x80 at offset 4"},
  };
  for (const auto& [input, message] : cases) {
    const auto r = base64_decode(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), message) << input;
  }
}

}  // namespace
}  // namespace zephlin::util::text
