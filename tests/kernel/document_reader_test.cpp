// The configuration reader's own document builder and the shortcuts of the check: each must give
// exactly what the plain way gives.
#include <gtest/gtest.h>

#include "kernel/decode.hpp"
#include "kernel_test_support.hpp"

namespace zephlin::kernel {
namespace {

using namespace testing;

// Holds three shortcuts to the results of a plainer or fixed reference: parse_json_text to the
// JSON library's own parse, has_empty_members to a comparison before and after removal, and the
// loop message of check_json to written text. many_keys builds large objects ending in a chosen
// key, and typed turns a document into text that also shows member order and number kinds, so two
// parses can be compared as strings. Parse errors are turned into strings too, which lets good and
// bad input share one comparison. The tables keep nothing between rows.
std::string many_keys(int n, const std::string& repeated) {
  std::string t = "{";
  for (int i = 0; i < n; ++i) t += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  return t + "\"" + repeated + "\": \"last\"}";
}

// The text of a document with the kind of every number, which the readers tell apart.
std::string typed(const OJson& j) {
  if (j.is_object()) {
    std::string t = "{";
    // The key goes through dump as well, so quotes and control characters in it are escaped and
    // cannot be mistaken for the marks written around it.
    for (auto it = j.begin(); it != j.end(); ++it) t += OJson(it.key()).dump() + ":" + typed(it.value()) + ",";
    return t + "}";
  }
  if (j.is_array()) {
    std::string t = "[";
    for (const auto& e : j) t += typed(e) + ",";
    return t + "]";
  }
  // Unsigned must be asked first, because is_number_integer is true for unsigned values too. The
  // letter shows what dump hides: 0 gives u0 and -0 gives i0, though both dump as 0.
  if (j.is_number_unsigned()) return "u" + j.dump();
  if (j.is_number_integer()) return "i" + j.dump();
  if (j.is_number_float()) return "f" + j.dump();
  return j.dump();
}

TEST(DocumentBuilder, GivesTheLibraryParsersDocumentAndErrors) {
  // No row states a result, since the library's answer is the expected one. In the nested row, for
  // example, the second "o" must replace the whole first object and leave only "y".
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"scalars at the top", "42"},
      {"empty containers", R"({"a": {}, "b": [], "c": [[], {}]})"},
      {"members keep their order", R"({"z": 1, "a": {"y": true, "b": null}, "m": [1.5, -2, 18446744073709551615]})"},
      {"a repeated key keeps its place and takes the last value", R"({"a": 1, "b": 2, "a": 3})"},
      {"a repeated key in a large object", many_keys(40, "k3")},
      {"a repeated key only past the first members", many_keys(20, "k19")},
      {"no repeat in a large object", many_keys(40, "fresh")},
      {"nested repeats", R"({"o": {"x": [1], "x": {"x": 1, "x": 2}}, "o": {"y": 1}})"},
      {"comments", "{\n// a line\n\"a\": /* inline */ 1}"},
      {"strings with escapes", R"({"s": "a\"b\\c\u00e9\n", "t": "节点"})"},
      {"syntax error", R"({"a": 1,})"},
      {"unterminated", R"({"a": [1, 2)"},
      {"text after the document", R"({"a": 1} x)"},
      {"bad escape", R"({"a": "\x"})"},
      {"empty text", ""},
      {"numbers", R"([0, -0, 7, -7, 0.5, -0.0, 1.5e3, 1E-2, 2e+2, 9223372036854775807, -9223372036854775808])"},
      {"integers past 64 bits become doubles", R"([18446744073709551616, -9223372036854775809, 123456789012345678901234567890])"},
      {"a number past the double range", R"({"a": 1e400})"},
      {"a leading zero", R"([01])"},
      {"a bare point", R"([1.])"},
      {"a word run on", R"([truex])"},
      {"unicode escapes and pairs", R"(["\u00e9\u4e2d\ud83d\ude00\u0000"])"},
      {"a lone low surrogate", R"(["\udc00"])"},
      {"a high surrogate without its pair", R"(["\ud83dx"])"},
      {"raw multi-byte text", "[\"\xe8\x8a\x82\xe7\x82\xb9 \xf0\x9f\x87\xad\xf0\x9f\x87\xb0\"]"},
      {"a broken sequence", "[\"\xe8\x8a\"]"},
      {"an overlong form", "[\"\xc0\xaf\"]"},
      {"an encoded surrogate", "[\"\xed\xa0\x80\"]"},
      {"a control character", "[\"a\x01z\"]"},
      {"a byte order mark", "\xef\xbb\xbf{\"a\": 1}"},
      {"a trailing comma in a list", "[1, 2,]"},
      {"space of every kind", " \t\r\n{ \"a\" :\n[ 1 ,\t2 ] }\n"},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    std::string want, got;
    try {
      // No callback, exceptions on, comments skipped: the last flag is what lets the row with
      // comments parse.
      want = typed(OJson::parse(text, nullptr, true, true));
    } catch (const OJson::exception& e) {
      want = std::string("error: ") + e.what();
    }
    try {
      got = typed(parse_json_text(text));
    } catch (const OJson::exception& e) {
      got = std::string("error: ") + e.what();
    }
    // For bad input this compares the whole message, so a different error position or wording
    // fails as well.
    EXPECT_EQ(got, want);
  }
}

TEST(EmptyMembers, TheTestAgreesWithTheRemoval) {
  const std::vector<const char*> docs = {
      R"({"type": "socks", "tag": "a", "server_port": 1})",
      R"({"tls": {}})",
      R"({"a": [1, []]})",
      R"({"a": {"b": {"c": {}}}})",
      R"({"a": [{"b": 1}, {"c": [2]}]})",
      R"({})",
      R"([])",
      R"("text")",
  };
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    OJson j = OJson::parse(d);
    // The removal itself serves as the reference: the quick test must be true exactly when
    // removing would change the document, at whatever depth the empty member sits.
    EXPECT_EQ(has_empty_members(j), without_empty_members(j) != j);
  }
}

TEST(CheckCycles, TheLoopIsNamedFromTheFirstTagInOrder) {
  auto group = [](const std::string& tag, std::vector<std::string> members) {
    return OJson{{"type", "selector"}, {"tag", tag}, {"outbounds", members}};
  };
  auto socks = [](const std::string& tag, const std::string& detour) {
    OJson o = {{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 1080}};
    // An empty detour leaves the key out, so the outbound ends the path.
    if (!detour.empty()) o["detour"] = detour;
    return o;
  };
  struct Case {
    const char* name;
    OJson outbounds;
    std::string expected;
  };
  // List order differs from tag order on purpose. In the second row z and y come first, yet the
  // loop must be reported from m, the lowest tag. OJson::array keeps a list with one group an
  // array.
  const std::vector<Case> cases = {
      {"three groups", OJson::array({group("c", {"a"}), group("b", {"c"}), group("a", {"b"})}),
       "circular outbound dependency: a -> b -> c -> a"},
      {"two loops: the one reached first in tag order",
       OJson::array({group("z", {"y"}), group("y", {"z"}), group("n", {"m"}), group("m", {"n"})}),
       "circular outbound dependency: m -> n -> m"},
      {"through a detour", OJson::array({socks("d1", "d2"), socks("d2", "g"), group("g", {"d1"})}),
       "circular outbound dependency: d1 -> d2 -> g -> d1"},
      {"a missing member ends the path, no loop", OJson::array({group("g", {"gone"})}),
       "dependency[gone] not found for outbound[g]"},
      {"no loop", OJson::array({group("g", {"d"}), socks("d", "")}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OJson j = {{"outbounds", c.outbounds}};
    std::string err = check_json(j);
    // An empty expectation needs its own comparison, because find with an empty string succeeds on
    // any text.
    if (c.expected.empty()) EXPECT_EQ(err, "");
    else EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace zephlin::kernel
