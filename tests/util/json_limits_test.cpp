/*
 * Checks the nesting limit in three places: json_depth on built values, find_too_deep on raw text,
 * and the readers and store writer that must agree on it. kMaxNesting levels are accepted and
 * kDepthLimit, one more, is refused. Very deep inputs of 100000 levels show that a refusal comes
 * without exhausting the stack.
 */
#include "util/json_limits.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/json_text.hpp"
#include "util/store_file.hpp"
#include "util/text/yaml.hpp"

namespace zephlin::util {
namespace {

// Balanced brackets around inner: nested(2, "1") is "[[1]]".
std::string nested(int levels, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}
// A value of any depth built without a recursive parse or copy.
template <class J = Json>
J deep_value(int levels) {
  J root = J::array();
  // Points at the innermost array. Only that one grows, so its ancestors' storage does not move
  // and the pointer stays valid; 3 levels give [[[]]].
  J* at = &root;
  for (int i = 1; i < levels; ++i) {
    at->push_back(J::array());
    at = &at->back();
  }
  return root;
}

TEST(JsonLimits, DepthOfValues) {
  struct Case {
    const char* what;
    // Functions rather than values, since the case list copies its entries and copying a value
    // 100000 levels deep would recurse.
    std::function<Json()> value;
    std::function<OJson()> ordered;
    int stop_at;
    int depth;
  };
  auto both = [](const char* text) {
    return std::pair{std::function<Json()>([=] { return Json::parse(text); }),
                     std::function<OJson()>([=] { return OJson::parse(text); })};
  };
  // A scalar counts 0 and each array or object adds 1 along the deepest path. In branches that
  // path is outer array, object, two arrays, empty object: 5; the shallower [2] does not matter.
  const auto scalar = both("5"), empty = both("[]"), branches = both(R"([1, {"a": [[{}]]}, [2]])"),
             objects = both(R"({"a": {"b": {"c": []}}})");
  const std::vector<Case> cases = {
      {"scalar", scalar.first, scalar.second, kDepthLimit, 0},
      {"empty array", empty.first, empty.second, kDepthLimit, 1},
      {"deepest branch counts", branches.first, branches.second, kDepthLimit, 5},
      {"objects and arrays alike", objects.first, objects.second, kDepthLimit, 4},
      {"counting stops at the cap", [] { return deep_value(100000); }, [] { return deep_value<OJson>(100000); },
       kDepthLimit, kDepthLimit},
      {"a lower cap", [] { return deep_value(10); }, [] { return deep_value<OJson>(10); }, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_depth(c.value(), c.stop_at), c.depth) << c.what;
    EXPECT_EQ(json_depth(c.ordered(), c.stop_at), c.depth) << c.what;
  }
}

// The result is the zero-based offset of the bracket that reaches the limit, or nothing. In
// ["\\",[[]]] the second backslash is escaped, so the quote at 4 closes the string and the
// brackets at 0, 6 and 7 reach 3. Closers with nothing open must not push the count below zero: in
// ]]]][[[ the third opener, at 6, still reaches 3.
TEST(JsonLimits, TextScanSkipsStrings) {
  struct Case {
    const char* what;
    std::string text;
    int limit;
    std::optional<std::size_t> at;
  };
  const std::vector<Case> cases = {
      {"within", nested(127), kDepthLimit, std::nullopt},
      {"at the limit", nested(128), kDepthLimit, 127},
      {"brackets in strings", "[\"[[[[\", {\"{{{\": 1}]", 3, std::nullopt},
      {"escaped quote keeps the string open", "[\"\\\"[[[\"]", 2, std::nullopt},
      {"escaped backslash closes it", "[\"\\\\\",[[]]]", 3, 7},
      {"siblings do not add up", "[[],[],[]]", 3, std::nullopt},
      {"stray closers do not hide depth", "]]]][[[", 3, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(find_too_deep(c.text, c.limit), c.at) << c.what;
}

// Every reader of JSON or YAML text takes 127 levels and refuses 128, with its own message.
TEST(JsonLimits, EveryTextReaderStopsAtTheSameDepth) {
  // Messages are compared in full, positions included: for the same 128 brackets the value reader
  // names column 127, the other two 128.
  struct Reader {
    const char* name;
    std::function<std::string(const std::string&)> read;  // "" when accepted, else the error
    std::string refused;
  };
  const std::vector<Reader> readers = {
      {"value reader",
       [](const std::string& t) {
         auto r = parse_json(t);
         return r.ok() ? std::string() : r.error();
       },
       "recursion limit exceeded (arrays and objects nested deeper than 127 levels) at line 1 column 127"},
      {"position-keeping reader",
       [](const std::string& t) {
         auto r = jsontext::parse(t);
         return r.ok() ? std::string() : r.error();
       },
       "recursion limit exceeded at line 1 column 128"},
      {"YAML reader",
       [](const std::string& t) {
         auto r = text::parse_yaml(t);
         return r.ok() ? std::string() : r.error();
       },
       "YAML nesting deeper than 127 levels at line 1 column 128"},
  };
  for (const auto& r : readers) {
    // The scalar inside adds no level, so this is the deepest text still accepted.
    EXPECT_EQ(r.read(nested(kMaxNesting, "1")), "") << r.name;
    EXPECT_EQ(r.read(nested(kDepthLimit, "1")), r.refused) << r.name;
    // Far deeper input is refused the same way, before any recursive walk.
    EXPECT_FALSE(r.read(nested(100000)).empty()) << r.name;
  }
}

TEST(JsonLimits, StoreFileWriteRefusesWhatNoReaderTakes) {
  test::TempDir dir;
  const auto path = dir / "nodes.json";
  ASSERT_TRUE(store_file::write(path, nested(kMaxNesting)).ok());
  // The same array passed on its own above; the object around it adds one level, 1 + 127 = 128,
  // and tips it over.
  auto refused = store_file::write(path, "{\"a\":" + nested(kMaxNesting) + "}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), too_deep_message());
  // The file in place is untouched and no temporary is left behind.
  EXPECT_EQ(test::read_file(path), nested(kMaxNesting));
  EXPECT_FALSE(std::filesystem::exists(dir / "nodes.json.tmp"));
}

}  // namespace
}  // namespace zephlin::util
