/*
 * Pins down how a user rule is read from JSON, which errors a bad one gives, and how it is written
 * back. Reading works on raw text or on an already parsed value, and most inputs must give the
 * same outcome both ways. The helpers reduce each outcome to one string, either the compact
 * rewrite or the error, so that a table can hold it. Further tests cover a whole list and the
 * order of keys on writing.
 */
#include "core/rules/rule_store/user_rule.hpp"
#include "util/rec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin {
namespace {

// "OK:<compact rewrite>" or the error text without its position.
std::string from_text(std::string_view text) {
  // Reads straight from the text, so repeated keys and elements past the end are seen as they
  // arrive.
  auto r = util::rec::read_text<UserRule>(text);
  if (!r.ok()) {
    const std::string& e = r.error();
    // If the position were missing, find would give npos and substr would return the whole error,
    // so the table comparison still shows the message.
    EXPECT_NE(e.find(" at line "), std::string::npos) << "text errors carry a position: " << e;
    return e.substr(0, e.find(" at line "));
  }
  return "OK:" + util::dump_compact(util::rec::write(*r));
}
std::string from_value(std::string_view text) {
  // Parsing into a tree comes first, and that already folds repeated keys into the last one.
  // Errors here are compared in full, because this path adds no position.
  auto r = util::rec::read_value<UserRule>(util::Json::parse(text));
  return r.ok() ? "OK:" + util::dump_compact(util::rec::write(*r)) : r.error();
}

// Each input is read both ways. A missing member is noticed only at the end of an object, so
// {"enabled":1} reports the wrong type of enabled and not the absent type member.
TEST(UserRuleRecord, ReadsAndWritesBack) {
  // The two results differ only where the text holds more than a tree can keep, or where the text
  // reader stops at a surplus element without counting the rest.
  struct Case {
    const char* input;
    const char* text_result;
    const char* value_result;  // nullptr: same as text
  };
  // In the array form the position decides the member: 0 is id, 1 name, 2 type, 3 value, 10
  // enabled, 11 action, 15 createdAt, 16 updatedAt and 17 invert. Inserting a member in the middle
  // would shift those after it and break stored arrays. The length in an error is the first
  // position that may not be left off, so both [] and ["a"] report 2 for type, and three elements
  // report 3 for value. Trailing optional members may be missing, as in the row with 17 elements.
  const Case cases[] = {
      // Plain texts default to "", optional members stay absent and are left out.
      {R"({"type":"域名","value":"example.com"})",
       R"(OK:{"id":"","type":"域名","value":"example.com","createdAt":"","updatedAt":""})", nullptr},
      // Keys in any order come back in declared order.
      {R"({"updatedAt":"u","value":"v","enabled":false,"type":"t","id":"a","name":"","conditions":[]})",
       R"(OK:{"id":"a","name":"","type":"t","value":"v","conditions":[],"enabled":false,"createdAt":"","updatedAt":"u"})",
       nullptr},
      // null on an optional member is absence.
      {R"({"type":"t","value":"v","name":null,"enabled":null,"conditions":null,"logic":null})",
       R"(OK:{"id":"","type":"t","value":"v","createdAt":"","updatedAt":""})", nullptr},
      {R"({"type":"t","value":"v","conditions":[{"type":"端口","value":"443","x":1},["a","b"]],"logic":"and"})",
       R"(OK:{"id":"","type":"t","value":"v","conditions":[{"type":"端口","value":"443"},{"type":"a","value":"b"}],"logic":"and","createdAt":"","updatedAt":""})",
       nullptr},
      // Unknown keys are dropped; a snake_case key is just unknown.
      {R"({"type":"t","value":"v","priority":3,"created_at":"x"})",
       R"(OK:{"id":"","type":"t","value":"v","createdAt":"","updatedAt":""})", nullptr},
      // Missing members: type is named first.
      {R"({})", "missing field `type`", nullptr},
      {R"({"value":"v"})", "missing field `type`", nullptr},
      {R"({"type":"t"})", "missing field `value`", nullptr},
      {R"({"Type":"t","value":"v"})", "missing field `type`", nullptr},
      // Plain texts refuse null; everything but enabled/conditions is text.
      {R"({"type":null,"value":"v"})", "invalid type: null, expected a string", nullptr},
      {R"({"id":null,"type":"t","value":"v"})", "invalid type: null, expected a string", nullptr},
      {R"({"type":"端口","value":443})", "invalid type: integer `443`, expected a string", nullptr},
      {R"({"type":"t","value":"v","enabled":"true"})", "invalid type: string \"true\", expected a boolean", nullptr},
      {R"({"type":"t","value":"v","conditions":{}})", "invalid type: map, expected a sequence", nullptr},
      {R"({"type":"t","value":"v","conditions":["x"]})",
       "invalid type: string \"x\", expected struct RuleCondition", nullptr},
      {R"({"type":"t","value":"v","conditions":[{"type":"a"}]})", "missing field `value`", nullptr},
      {R"({"type":"t","value":"v","conditions":[{}]})", "missing field `type`", nullptr},
      {R"({"type":"t","value":"v","conditions":[["a"]]})",
       "invalid length 1, expected struct RuleCondition with 2 elements", nullptr},
      {R"({"type":"t","value":"v","conditions":[["a","b","c"]]})", "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      // A bad value met before the end wins over a missing member.
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean", nullptr},
      // Repeated keys exist only in text.
      {R"({"id":"a","id":"b","type":"t","value":"v"})", "duplicate field `id`",
       R"(OK:{"id":"b","type":"t","value":"v","createdAt":"","updatedAt":""})"},
      // Array form: positions; type and value cannot be left off.
      {R"([])", "invalid length 2, expected struct UserRule with 18 elements", nullptr},
      {R"(["a"])", "invalid length 2, expected struct UserRule with 18 elements", nullptr},
      {R"(["a","n","t"])", "invalid length 3, expected struct UserRule with 18 elements", nullptr},
      {R"(["a","n","t","v"])", R"(OK:{"id":"a","name":"n","type":"t","value":"v","createdAt":"","updatedAt":""})",
       nullptr},
      {R"(["a",null,"t","v",null,null,null,null,null,null,true,"block",null,null,null,"c","u"])",
       R"(OK:{"id":"a","type":"t","value":"v","enabled":true,"action":"block","createdAt":"c","updatedAt":"u"})",
       nullptr},
      {R"(["a",null,"t","v",null,null,null,null,null,null,null,null,null,null,null,"c","u",true])",
       R"(OK:{"id":"a","type":"t","value":"v","createdAt":"c","updatedAt":"u","invert":true})", nullptr},
      {R"(["a",null,"t","v",null,null,null,null,null,null,null,null,null,null,null,"c","u",null,"x"])",
       "trailing characters", "invalid length 19, expected fewer elements in array"},
      {R"("rule")", "invalid type: string \"rule\", expected struct UserRule", nullptr},
      {R"(7)", "invalid type: integer `7`, expected struct UserRule", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text(c.input), c.text_result) << c.input;
    // A null value_result falls back to the text result, so a row spells out a second string only
    // where the two readers disagree.
    EXPECT_EQ(from_value(c.input), c.value_result ? c.value_result : c.text_result) << c.input;
  }
}

// One bad element fails the whole list and no shorter list comes back, so a caller cannot lose
// single rules unnoticed.
TEST(UserRuleRecord, ListFailsWhole) {
  struct Case {
    const char* input;
    const char* result;  // "OK:<count>" or error without position
  };
  // Objects and arrays may be mixed within one list, as the second row shows. In the third row the
  // second element lacks its type, and the good ones around it do not save the list. A lone rule
  // object is not taken as a list of one.
  const Case cases[] = {
      {R"([])", "OK:0"},
      {R"([{"type":"a","value":"1"},["b","n","t","v"]])", "OK:2"},
      {R"([{"type":"a","value":"1"},{"value":"2"},{"type":"c","value":"3"}])", "missing field `type`"},
      {R"({"type":"a","value":"1"})", "invalid type: map, expected a sequence"},
      {R"([[]])", "invalid length 2, expected struct UserRule with 18 elements"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_text<std::vector<UserRule>>(c.input);
    // On failure the position is cut off, so the table does not depend on line and column.
    std::string got = r.ok() ? "OK:" + std::to_string(r->size()) : r.error().substr(0, r.error().find(" at line "));
    EXPECT_EQ(got, c.result) << c.input;
  }
}

TEST(UserRuleRecord, GenericValueSortsKeys) {
  // The keys are given in neither sorted nor declared order, so both expectations below show real
  // ordering and not the input passed through.
  auto r = util::rec::read_text<UserRule>(
      R"({"value":"v","type":"t","id":"a","action":"block","conditions":[{"type":"x","value":"y"}],"createdAt":"c",
          "enabled":true,"strategyId":"s","sourceTemplateId":"tp","updatedAt":"u"})");
  ASSERT_TRUE(r.ok()) << r.error();
  // Sorting is a separate step on the written value: action comes first here, while the direct
  // write below starts with id. Code that compares or stores the text must therefore stick to one
  // of the two forms.
  EXPECT_EQ(util::dump_compact(util::to_sorted(util::rec::write(*r))),
            R"({"action":"block","conditions":[{"type":"x","value":"y"}],"createdAt":"c","enabled":true,"id":"a",)"
            R"("sourceTemplateId":"tp","strategyId":"s","type":"t","updatedAt":"u","value":"v"})");
  // Written directly, the declared order stays.
  EXPECT_EQ(util::dump_compact(util::rec::write(*r)),
            R"({"id":"a","type":"t","value":"v","conditions":[{"type":"x","value":"y"}],"sourceTemplateId":"tp",)"
            R"("enabled":true,"action":"block","strategyId":"s","createdAt":"c","updatedAt":"u"})");
}

}  // namespace
}  // namespace zephlin
