/*
 * Checks the reader that accepts template text as either JSON or a small line-based subset of
 * YAML. The line form knows top-level keys with a value or a list below them, and only a few
 * scalar kinds; the JSON form is parsed strictly and reports where it failed.
 */
#include "core/templates/template_import/template_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin::template_import {
namespace {

using util::Json;

TEST(TemplateText, LineFormTable) {
  struct Row {
    const char* text;
    const char* want;
  };
  // Only true, false and integers that fit are converted; null, yes, 1.5 and a twenty-digit number
  // stay text. A key with nothing below it is dropped, a repeated key takes the later value, and a
  // value is split from its key at the first colon.
  const Row rows[] = {
      {"", "{}"},
      {"a:\nb: 1", R"({"b":1})"},
      {": x", R"({"":"x"})"},
      {"list:\n  - one\n\n# note\n  - two\n  -\n", R"({"list":["one","two",""]})"},
      {"k: a:b:c", R"({"k":"a:b:c"})"},
      {"q: \" in \"side \"\ns: 'x'", R"({"q":" in \"side ","s":"'x'"})"},
      {"big: 12345678901234567890\nok: 123456789012345678\nplus: +5\nsign: -\nneg: -0",
       R"({"big":"12345678901234567890","ok":123456789012345678,"plus":5,"sign":"-","neg":0})"},
      {"t: true\nf: false\nn: null\ny: yes\nd: 1.5", R"({"t":true,"f":false,"n":"null","y":"yes","d":"1.5"})"},
      {"l:\n  # k: v\n  #nocolon\n", R"({"l":[{"# k":"v"}]})"},
      {"a: 1\r\nl:\r\n  - x\r\n", R"({"a":1,"l":["x"]})"},
      {"l:\n  - name: x\n  key: v\n", R"({"l":["name: x",{"key":"v"}]})"},
      {"x: 1\nx:\n  - a", R"({"x":["a"]})"},
      {"nocolon\nq: \"", R"({"q":"\""})"},
      // A flow list is a list, its quoted items keeping their commas.
      {"r: [a, \"b, c\", 3]\ne: []", R"({"r":["a","b, c",3],"e":[]})"},
  };
  for (const auto& r : rows) {
    auto got = parse_json_or_simple_yaml(r.text);
    ASSERT_TRUE(got.ok()) << r.text;
    EXPECT_EQ(got.value(), Json::parse(r.want)) << r.text;
  }
}

TEST(TemplateText, JsonForm) {
  auto arr = parse_json_or_simple_yaml("[1, 2]");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr.value(), Json::parse("[1,2]"));
  // Text that opens like JSON is not retried as lines when it is broken.
  auto bad = parse_json_or_simple_yaml("{\"a\": }");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("JSON 解析失败: ", 0), 0u) << bad.error();
  EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace zephlin::template_import
