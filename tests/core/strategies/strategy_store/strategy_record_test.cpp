/*
 * Pins down how a strategy record is read and written as JSON, including the exact error texts.
 * Each input goes through two readers: from_text() reads stored text as part of a list, and
 * decoded() reads an already parsed value. Both return either "OK:" with the record written back
 * or the error message, so a table can hold successes and failures side by side. The two mostly
 * agree; they differ where a parsed value has lost the document's key order, its repeated keys or
 * the place where the text went wrong. The last tests cover list elements, sorted output and the
 * reply form.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/strategies/strategy_store/strategy.hpp"
#include "core/strategies/strategy_store/strategy_reply.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace {

// Reads one strategy from text (inside a one-element list, as in strategies.json).
std::string from_text(const std::string& text) {
  // The brackets make the input the single element of a list, so the caller passes one strategy
  // without them.
  auto r = util::rec::read_text<std::vector<Strategy>>("[" + text + "]");
  if (!r.ok()) {
    const std::string& e = r.error();
    // Errors from text end with a position. It is required here and then cut off, so the tables
    // can compare the message alone with the one from the value reader.
    EXPECT_NE(e.find(" at line "), std::string::npos) << e;
    return e.substr(0, e.find(" at line "));
  }
  EXPECT_EQ(r->size(), 1u);
  return "OK:" + util::dump_compact(util::rec::write(r->at(0)));
}
std::string decoded(const std::string& text) {
  // Parsing happens first, so the input must be valid JSON; a repeated key is already reduced to
  // its last value before the record reader sees it.
  auto r = util::rec::read_value<Strategy>(util::Json::parse(text));
  return r.ok() ? "OK:" + util::dump_compact(util::rec::write(*r)) : r.error();
}

// A macro rather than a constant, so that it joins with the "OK:" literal in front of it at
// compile time. It shows what a record with nothing optional looks like: id and the two timestamps
// are written even when empty, and the other missing fields are left out.
#define BARE_OUT R"({"id":"","name":"a","kind":"x","members":[],"createdAt":"","updatedAt":""})"

// A null value_result means that both readers must agree. Where it is set, the input shows a real
// difference between them, such as a repeated name, which text refuses and a parsed value takes as
// the last one given.
struct Case {
  const char* input;
  const char* text_result;   // strategies.json reader (document order)
  const char* value_result;  // command-value decoding (byte order); nullptr: same as text
};

TEST(StrategyRecord, StoredAndCommandForms) {
  // Null counts as absent for the optional fields but is refused for id, name and createdAt,
  // although id and createdAt may be left out. Unknown keys such as "Name" are ignored. Integers
  // must be written as integers, so 1.0 is refused as a priority. In the positional form the
  // reported length is the index of the first required element not given: [] and ["s1"] both say
  // 1, since id has a default and name does not, and three elements say 3 because members is next.
  const Case cases[] = {
      {R"({"name":"a","kind":"x","members":[]})", "OK:" BARE_OUT, nullptr},
      {R"({"name":"a","kind":"x","members":[],"selectedMemberId":null,"note":null,"routeOptions":null,)"
       R"("classifiers":null,"priority":null,"nodeCount":null,"enabled":null,"Name":"b","nodes":[1],"groupKind":"g"})",
       "OK:" BARE_OUT, nullptr},
      // Every field, given out of order, comes back in declared order.
      {R"({"updatedAt":"u","createdAt":"c","targetStrategyId":"ts","needsConfirmation":false,"nodeCount":18446744073709551615,)"
       R"("nodeIds":["n"],"tag":"T","sourceSubscriptionName":"SN","sourceSubscriptionId":"S","sourceTemplateId":"TP",)"
       R"("note":"","priority":-9223372036854775808,"enabled":true,"routeOptions":{"b":1,"a":[2]},"target":"默认节点",)"
       R"("behavior":"route","classifiers":[{"type":"rule_set","ref":"r"}],"classifierRef":"cr","classifierType":"ct",)"
       R"("selectedMemberId":"m","members":[["exit","n1"],{"type":"special","ref":"direct","weight":2}],"kind":"自动",)"
       R"("name":"a","id":"s1"})",
       R"(OK:{"id":"s1","name":"a","kind":"自动","members":[{"type":"exit","ref":"n1"},{"type":"special","ref":"direct"}],)"
       R"("selectedMemberId":"m","classifierType":"ct","classifierRef":"cr","classifiers":[{"type":"rule_set","ref":"r"}],)"
       R"("behavior":"route","target":"默认节点","routeOptions":{"a":[2],"b":1},"enabled":true,"priority":-9223372036854775808,)"
       R"("note":"","sourceTemplateId":"TP","sourceSubscriptionId":"S","sourceSubscriptionName":"SN","tag":"T",)"
       R"("nodeIds":["n"],"nodeCount":18446744073709551615,"needsConfirmation":false,"targetStrategyId":"ts",)"
       R"("createdAt":"c","updatedAt":"u"})",
       nullptr},
      {R"({"name":"a","kind":"x","members":[],"routeOptions":"x"})",
       R"(OK:{"id":"","name":"a","kind":"x","members":[],"routeOptions":"x","createdAt":"","updatedAt":""})", nullptr},
      {R"({"name":"a","kind":"x","members":[],"routeOptions":[]})",
       R"(OK:{"id":"","name":"a","kind":"x","members":[],"routeOptions":[],"createdAt":"","updatedAt":""})", nullptr},
      {R"({"name":"a","kind":"x","members":[],"priority":-3})",
       R"(OK:{"id":"","name":"a","kind":"x","members":[],"priority":-3,"createdAt":"","updatedAt":""})", nullptr},
      // Missing required fields: name, then kind, then members.
      {R"({})", "missing field `name`", nullptr},
      {R"({"name":"a"})", "missing field `kind`", nullptr},
      {R"({"name":"a","kind":"x"})", "missing field `members`", nullptr},
      {R"({"members":[]})", "missing field `name`", nullptr},
      // A wrong type wins over a missing field; among wrong types, text says the first in the document,
      // a command value the first in byte order.
      {R"({"name":5})", "invalid type: integer `5`, expected a string", nullptr},
      {R"({"name":2,"behavior":1})", "invalid type: integer `2`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":null,"kind":"x","members":[]})", "invalid type: null, expected a string", nullptr},
      {R"({"id":null,"name":"a","kind":"x","members":[]})", "invalid type: null, expected a string", nullptr},
      {R"({"createdAt":null,"name":"a","kind":"x","members":[]})", "invalid type: null, expected a string", nullptr},
      {R"({"priority":1.0})", "invalid type: floating point `1.0`, expected i64", nullptr},
      {R"({"priority":1e3})", "invalid type: floating point `1000.0`, expected i64", nullptr},
      {R"({"priority":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64", nullptr},
      {R"({"nodeCount":-1})", "invalid value: integer `-1`, expected usize", nullptr},
      {R"({"nodeCount":2.5})", "invalid type: floating point `2.5`, expected usize", nullptr},
      {R"({"nodeCount":"3"})", "invalid type: string \"3\", expected usize", nullptr},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean", nullptr},
      {R"({"needsConfirmation":0})", "invalid type: integer `0`, expected a boolean", nullptr},
      {R"({"members":null})", "invalid type: null, expected a sequence", nullptr},
      {R"({"members":{}})", "invalid type: map, expected a sequence", nullptr},
      {R"({"nodeIds":"a"})", "invalid type: string \"a\", expected a sequence", nullptr},
      {R"({"nodeIds":[1]})", "invalid type: integer `1`, expected a string", nullptr},
      {R"({"classifiers":[["rule_set"]]})", "invalid length 1, expected struct Classifier with 2 elements", nullptr},
      {R"({"classifiers":[7]})", "invalid type: integer `7`, expected struct Classifier", nullptr},
      // Members.
      {R"({"name":"a","kind":"x","members":[["exit","direct"],{"type":"strategy","ref":"builtin_pool_select","x":1}]})",
       R"(OK:{"id":"","name":"a","kind":"x","members":[{"type":"exit","ref":"direct"},{"type":"strategy","ref":"builtin_pool_select"}],"createdAt":"","updatedAt":""})",
       nullptr},
      {R"({"members":[["exit"]]})", "invalid length 1, expected struct StrategyMember with 2 elements", nullptr},
      {R"({"members":[[]]})", "invalid length 0, expected struct StrategyMember with 2 elements", nullptr},
      {R"({"members":[["a","b","c"]]})", "trailing characters", "invalid length 3, expected fewer elements in array"},
      {R"({"members":["direct"]})", "invalid type: string \"direct\", expected struct StrategyMember", nullptr},
      {R"({"members":[{"ref":1}]})", "invalid type: integer `1`, expected a string", nullptr},
      {R"({"members":[{"ref":"x"}]})", "missing field `type`", nullptr},
      {R"({"members":[{"type":"exit"}]})", "missing field `ref`", nullptr},
      {R"({"members":[["exit",null]]})", "invalid type: null, expected a string", nullptr},
      // Repeated keys exist only in text.
      {R"({"name":"a","name":"b","kind":"x","members":[]})", "duplicate field `name`",
       R"(OK:{"id":"","name":"b","kind":"x","members":[],"createdAt":"","updatedAt":""})"},
      {R"({"name":"a","kind":"x","members":[{"type":"a","type":"b","ref":"r"}]})", "duplicate field `type`",
       R"(OK:{"id":"","name":"a","kind":"x","members":[{"type":"b","ref":"r"}],"createdAt":"","updatedAt":""})"},
      // Positional form.
      {R"(["s1","Auto","urltest",[]])",
       R"(OK:{"id":"s1","name":"Auto","kind":"urltest","members":[],"createdAt":"","updatedAt":""})", nullptr},
      {R"(["s1","Auto","urltest",[],"m",null,null,null,"direct"])",
       R"(OK:{"id":"s1","name":"Auto","kind":"urltest","members":[],"selectedMemberId":"m","behavior":"direct","createdAt":"","updatedAt":""})",
       nullptr},
      {R"([])", "invalid length 1, expected struct Strategy with 24 elements", nullptr},
      {R"(["s1"])", "invalid length 1, expected struct Strategy with 24 elements", nullptr},
      {R"(["s1","n","k"])", "invalid length 3, expected struct Strategy with 24 elements", nullptr},
      {R"(["s1","n","k",[],null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"c","u","x"])",
       "trailing characters", "invalid length 25, expected fewer elements in array"},
      {R"("s")", "invalid type: string \"s\", expected struct Strategy", nullptr},
      {R"(null)", "invalid type: null, expected struct Strategy", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text(c.input), c.text_result) << c.input;
    // Falls back to the text result when no separate one is given, so every input is checked
    // through both readers.
    EXPECT_EQ(decoded(c.input), c.value_result ? c.value_result : c.text_result) << c.input;
  }
}

// Members and classifiers share one shape, a type and a ref given as an object or as a pair.
// Reading the same input as both shows that they accept the same forms and that their errors
// differ only in the struct name.
TEST(StrategyRecord, MemberAndClassifierElements) {
  struct ElementCase {
    const char* input;
    const char* member;
    const char* classifier;
  };
  // The pair form needs exactly two elements: one is too short and names the struct, three are too
  // many and give a general array message. A bare string is not taken as a shorthand for a member.
  const ElementCase cases[] = {
      {R"({"type":"exit","ref":"n1"})", "OK:exit/n1", "OK:exit/n1"},
      {R"(["rule_set","ads"])", "OK:rule_set/ads", "OK:rule_set/ads"},
      {R"(["a"])", "invalid length 1, expected struct StrategyMember with 2 elements",
       "invalid length 1, expected struct Classifier with 2 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected fewer elements in array"},
      {R"("direct")", "invalid type: string \"direct\", expected struct StrategyMember",
       "invalid type: string \"direct\", expected struct Classifier"},
      {R"({"ref":"x"})", "missing field `type`", "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto j = util::Json::parse(c.input);
    auto m = util::rec::read_value<StrategyMember>(j);
    auto k = util::rec::read_value<Classifier>(j);
    // Type and ref are joined with a slash, so one string shows that both were read and not
    // swapped.
    EXPECT_EQ(m.ok() ? "OK:" + m->type + "/" + m->ref : m.error(), c.member) << c.input;
    EXPECT_EQ(k.ok() ? "OK:" + k->type + "/" + k->ref : k.error(), c.classifier) << c.input;
  }
}

TEST(StrategyRecord, ValueFormSortsKeys) {
  auto r = util::rec::read_value<Strategy>(util::Json::parse(
      R"({"id":"s","name":"n","kind":"k","members":[{"type":"exit","ref":"a"}],"behavior":"route","classifierRef":"c"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  // Writing alone gives the declared order, with id first. Sorting reaches into nested objects
  // too, so inside the member "ref" comes before "type".
  EXPECT_EQ(util::dump_compact(util::to_sorted(util::rec::write(*r))),
            R"({"behavior":"route","classifierRef":"c","createdAt":"","id":"s","kind":"k","members":[{"ref":"a","type":"exit"}],)"
            R"("name":"n","updatedAt":""})");
}

// A stored record may carry its own nodeCount, and the reply adds one as well. The reply's value
// must replace the stored one: 9 is stored in the first case, yet 1 is sent. Two keys of the same
// name in one object would leave the reader to decide which of them counts.
TEST(StrategyRecord, ReplyItemCarriesNodeCountOnce) {
  struct ReplyCase {
    const char* stored;
    const char* reply;
  };
  // The other stored fields, such as needsConfirmation, keep their place, and nodes, nodeCount and
  // groupKind follow after the timestamps.
  const ReplyCase cases[] = {
      {R"({"id":"s","name":"n","kind":"k","members":[],"nodeCount":9,"needsConfirmation":true})",
       R"({"id":"s","name":"n","kind":"k","members":[],"needsConfirmation":true,"createdAt":"","updatedAt":"",)"
       R"("nodes":[],"nodeCount":1,"groupKind":"urltest"})"},
      {R"({"id":"s","name":"n","kind":"k","members":[]})",
       R"({"id":"s","name":"n","kind":"k","members":[],"createdAt":"","updatedAt":"","nodes":[],"nodeCount":1,)"
       R"("groupKind":"urltest"})"},
  };
  for (const auto& c : cases) {
    auto s = util::rec::read_value<Strategy>(util::Json::parse(c.stored));
    ASSERT_TRUE(s.ok()) << s.error();
    // Filled by position: the strategy, its nodes, the count, the group kind and a last optional
    // that leaves no key in the reply when empty. The count of 1 beside an empty node list shows
    // that it is written as given and not taken from the list, just as "urltest" is written
    // although the strategy's own kind is "k".
    const strategy_store::StrategyReplyItem item{*s, {}, 1, "urltest", std::nullopt};
    std::string text = util::dump_compact(util::rec::write(item));
    EXPECT_EQ(text, c.reply);
    // The first and the last occurrence are at the same place, so the key appears once in the
    // text; the comparison above has already shown that it is present.
    EXPECT_EQ(text.find("\"nodeCount\""), text.rfind("\"nodeCount\""));
  }
}

}  // namespace
}  // namespace zephlin
