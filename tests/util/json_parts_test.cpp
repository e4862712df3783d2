/*
 * Feeds split_parts_by_lines whole and damaged texts and compares the parts it finds, and its
 * count of lost ones, as one flat string per case.
 */
#include "util/json_parts.hpp"

#include <gtest/gtest.h>

namespace zephlin::util {
namespace {

// Each part as "key=text" (a list's parts as their text), joined by " | ".
std::string shape(const LineParts& p) {
  // An unreadable key shows as "?=", which sets it apart from a list part with no key at all. The
  // lost count is added even when there are no parts, hence " lost 0" for "[]".
  std::string out;
  for (const auto& part : p.parts) {
    if (!out.empty()) out += " | ";
    if (part.unreadable_key) out += "?=";
    else if (!part.key.empty()) out += part.key + "=";
    out += std::string(part.text);
  }
  return out + " lost " + std::to_string(p.lost);
}

// Records found by the layout the program writes, whatever a damaged byte did to the brackets.
TEST(SplitPartsByLines, RecordsByTheWrittenLayout) {
  struct Case {
    const char* name;
    PartsShape shape;
    std::string text;
    const char* want;
  };
  // A damaged record costs only itself: where "  }," became "  x,", the next "  {" line still
  // opens a new record, giving one part and lost 1. Part texts are not checked as JSON, so a map
  // value missing its closing quote is returned as it stands with lost 0. A damaged name that
  // hides where the key ends loses the member, while a complete name with a bad escape such as \x
  // keeps its value and only flags the key.
  const Case cases[] = {
      {"list", PartsShape::list, "[\n  {\n    \"a\": 1\n  },\n  {\n    \"b\": [\n      2\n    ]\n  }\n]\n",
       "{\n    \"a\": 1\n  } | {\n    \"b\": [\n      2\n    ]\n  } lost 0"},
      {"empty records and list", PartsShape::list, "[\n  {},\n  {}\n]", "{} | {} lost 0"},
      {"nothing", PartsShape::list, "[]", " lost 0"},
      {"a record whose end is damaged is lost, the next one kept", PartsShape::list,
       "[\n  {\n    \"a\": 1\n  x,\n  {\n    \"b\": 2\n  }\n]", "{\n    \"b\": 2\n  } lost 1"},
      {"a record whose start is damaged is lost", PartsShape::list, "[\n  x\n    \"a\": 1\n  },\n  {\n    \"b\": 2\n  }\n]",
       "{\n    \"b\": 2\n  } lost 1"},
      {"the last record cut off", PartsShape::list, "[\n  {\n    \"a\": 1\n  },\n  {\n    \"b\":", "{\n    \"a\": 1\n  } lost 1"},
      {"map of texts", PartsShape::map, "{\n  \"a\": \"1\",\n  \"b\\\"c\": \"2\"\n}\n", "a=\"1\" | b\"c=\"2\" lost 0"},
      {"map member damaged in its value", PartsShape::map, "{\n  \"a\": \"1\x01,\n  \"b\": \"2\"\n}", "a=\"1\x01 | b=\"2\" lost 0"},
      {"map member damaged in its name", PartsShape::map, "{\n  \"a\x01: \"1\",\n  \"b\": \"2\"\n}", "b=\"2\" lost 1"},
      {"map of objects", PartsShape::map, "{\n  \"k\": {\n    \"x\": 1\n  },\n  \"m\": {}\n}", "k={\n    \"x\": 1\n  } | m={} lost 0"},
      {"a name that does not read", PartsShape::map, "{\n  \"\\x\": \"1\"\n}", "?=\"1\" lost 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(split_parts_by_lines(c.text, c.shape)), c.want) << c.name;
}

}  // namespace
}  // namespace zephlin::util
