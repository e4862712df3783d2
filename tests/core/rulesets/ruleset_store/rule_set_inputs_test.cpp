// The command argument records read from text, where a key can be given twice.
#include "core/rulesets/ruleset_store/rule_set_inputs_record.hpp"

#include <gtest/gtest.h>

namespace zephlin {
namespace {
namespace rec = util::rec;

// Covers the array form too, where values go by position and trailing ones may be left off.
TEST(RuleSetInputsTest, TextTable) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> add = {
      {R"({"name":"a","name":"b","type":"LOCAL"})", "duplicate field `name`"},
      {R"({"type":"LOCAL"})", "missing field `name`"},
      {R"({"Name":"a","type":"LOCAL"})", "missing field `name`"},
      {R"(["a","LOCAL",null,"6h","proxy",null])", ""},
      {R"(["a","LOCAL"])", ""},
  };
  for (const auto& c : add) {
    auto r = rec::read_text<AddRuleSetInput>(c.text);
    // An empty error marks a row that must be accepted.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Compared as a prefix, because an error from text goes on with its position.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
  auto full = *rec::read_text<AddRuleSetInput>(R"(["a","LOCAL",null,"6h","proxy","binary"])");
  EXPECT_EQ(full.autoUpdate, "6h");
  EXPECT_EQ(full.channel, "proxy");
  EXPECT_EQ(full.format, std::optional<std::string>("binary"));
  // With two values given, the missing ones take their defaults, "24h" and "direct".
  auto two = *rec::read_text<AddRuleSetInput>(R"(["a","LOCAL"])");
  EXPECT_EQ(two.autoUpdate, "24h");
  EXPECT_EQ(two.channel, "direct");

  // A null in first place means no id. The array ends after nodeIds, so selectedNodeId stays
  // unset.
  auto preset = rec::read_text<UpsertPresetInput>(R"([null,"n","urltest",["a","b"]])");
  ASSERT_TRUE(preset.ok()) << preset.error();
  EXPECT_FALSE(preset->id.has_value());
  EXPECT_EQ(preset->nodeIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(preset->selectedNodeId.has_value());
  auto dup = rec::read_text<UpsertPresetInput>(R"({"name":"n","mode":"m","nodeIds":[],"mode":"x"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().starts_with("duplicate field `mode`")) << dup.error();

  auto update = rec::read_text<UpdateRuleSetInput>(R"({})");
  ASSERT_TRUE(update.ok());
  // An optional tests true when it holds a value, even an empty string, so this proves that none
  // of the three was set.
  EXPECT_FALSE(update->autoUpdate || update->channel || update->content);
  auto positional = rec::read_text<UpdateRuleSetInput>(R"([null,"",null])");
  ASSERT_TRUE(positional.ok());
  // An empty string is kept as a given value, distinct from the nulls around it.
  EXPECT_EQ(positional->channel, std::optional<std::string>(""));
  EXPECT_FALSE(positional->autoUpdate.has_value());
}

}  // namespace
}  // namespace zephlin
