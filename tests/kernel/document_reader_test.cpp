// The configuration reader's own document builder and the shortcuts of the check: each must give
// exactly what the plain way gives.
#include <gtest/gtest.h>

#include "kernel/decode.hpp"
#include "kernel_test_support.hpp"

namespace zephlin::kernel {
namespace {

using namespace testing;

std::string many_keys(int n, const std::string& repeated) {
  std::string t = "{";
  for (int i = 0; i < n; ++i) t += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  return t + "\"" + repeated + "\": \"last\"}";
}

TEST(DocumentBuilder, GivesTheLibraryParsersDocumentAndErrors) {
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
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    std::string want, got;
    try {
      want = OJson::parse(text, nullptr, true, true).dump();
    } catch (const OJson::exception& e) {
      want = std::string("error: ") + e.what();
    }
    try {
      got = parse_json_text(text).dump();
    } catch (const OJson::parse_error& e) {
      got = std::string("error: ") + e.what();
    }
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
    EXPECT_EQ(has_empty_members(j), without_empty_members(j) != j);
  }
}

TEST(CheckCycles, TheLoopIsNamedFromTheFirstTagInOrder) {
  auto group = [](const std::string& tag, std::vector<std::string> members) {
    return OJson{{"type", "selector"}, {"tag", tag}, {"outbounds", members}};
  };
  auto socks = [](const std::string& tag, const std::string& detour) {
    OJson o = {{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 1080}};
    if (!detour.empty()) o["detour"] = detour;
    return o;
  };
  struct Case {
    const char* name;
    OJson outbounds;
    std::string expected;
  };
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
    if (c.expected.empty()) EXPECT_EQ(err, "");
    else EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace zephlin::kernel
