/*
 * Checks how template records and the smaller structs of the layer document are read from and
 * written to JSON. The generic reader in util::rec takes a struct as an object with named fields
 * or as an array in declared order, and works either on text or on an already parsed value. Most
 * tests are tables in which the expected outcome is a struct or an error message, held in one
 * variant. The closing test covers the list readers, which return an empty list where the struct
 * readers would report an error.
 */
#include "core/templates/template_store/template_record.hpp"
#include "util/rec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <variant>

namespace zephlin {
namespace {
using util::Json;

// The defaults equal what the reader fills in for absent fields: null layers, an empty import time
// and inactive. A case therefore names only what its input states. The arguments follow the
// record's field order, which the aggregate initialisation depends on.
TemplateRecord tpl(std::string id, std::string name, std::string mode, Json layers = nullptr, std::string at = "",
                   bool active = false) {
  return TemplateRecord{std::move(id), std::move(name), std::move(mode), util::JsonValue(std::move(layers)),
                        std::move(at), active};
}

// Comparing the written form gives a readable difference when a case fails.
std::string show(const TemplateRecord& t) { return util::dump_pretty(util::rec::write(t)); }

TEST(TemplateRecordRead, ObjectAndArrayForms) {
  // The record, or the error read from text. Errors without a position are compared without it:
  // there the reader's position for numbers, brackets, repeated keys and surplus elements is not
  // settled yet.
  struct Case {
    const char* input;
    std::variant<TemplateRecord, std::string> want;
  };
  // id, name and mode are required, the rest may be left out. A short array fails by length and an
  // object by the missing field's name. Columns count from 1 and a missing field is reported at
  // the closing brace: {"id":"t1","name":"A"} has 22 characters, hence column 22.
  const Case cases[] = {
      {R"({"id":"t1","name":"A","mode":"m"})", tpl("t1", "A", "m")},
      {R"(["t1","A","m"])", tpl("t1", "A", "m")},
      {R"({"id":"","name":"","mode":"","importedAt":""})", tpl("", "", "")},
      {R"({"active":true,"ruleLayers":{"b":[1],"a":null},"importedAt":"2024-05-01T10:00:00+08:00","mode":"rule",)"
       R"("name":"N","id":"tpl_1"})",
       tpl("tpl_1", "N", "rule", Json::parse(R"({"a":null,"b":[1]})"), "2024-05-01T10:00:00+08:00", true)},
      {R"(["t1","A","m",null,"x",true])", tpl("t1", "A", "m", nullptr, "x", true)},
      {R"(["t1","A","m",[2],"x"])", tpl("t1", "A", "m", Json::array({2}), "x")},
      // "ruleLayers" takes any value and null; the other fields refuse null.
      {R"({"id":"t1","name":"A","mode":"m","ruleLayers":null})", tpl("t1", "A", "m")},
      {R"({"id":"t1","name":"A","mode":"m","ruleLayers":"text"})", tpl("t1", "A", "m", "text")},
      {R"({"id":"t1","name":"A","mode":"m","active":null})",
       "invalid type: null, expected a boolean at line 1 column 46"},
      {R"({"id":"t1","name":"A","mode":"m","importedAt":null})",
       "invalid type: null, expected a string at line 1 column 50"},
      {R"(["t1","A","m",null,null])", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"id":null,"name":"A","mode":"m"})", "invalid type: null, expected a string at line 1 column 10"},
      // Unknown keys are skipped whatever they hold.
      {R"({"id":"t1","note":{"x":[1,2]},"name":"A","mode":"m"})", tpl("t1", "A", "m")},
      {R"({"id":"t1","name":"A"})", "missing field `mode` at line 1 column 22"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"(["t1","A"])", "invalid length 2, expected struct TemplateRecord with 6 elements at line 1 column 10"},
      {R"(["t1","A","m",null,"",false,1])", "trailing characters"},
      {R"({"id":5,"name":"A","mode":"m"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"t1","name":"A","mode":"m","active":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 48"},
      {R"({"id":"t1","name":"A","mode":"m","active":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"t1","name":["A"],"mode":"m"})", "invalid type: sequence, expected a string"},
      {R"("t1")", "invalid type: string \"t1\", expected struct TemplateRecord at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct TemplateRecord at line 1 column 4"},
      {R"({"id":"t1","id":"t1","name":"A","mode":"m"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    // Each input goes through both readers, which must agree on the record and, apart from
    // positions, on nearly all error messages.
    auto from_text = util::rec::read_text<TemplateRecord>(c.input);
    auto from_value = util::rec::read_value<TemplateRecord>(Json::parse(c.input));
    if (auto* want = std::get_if<TemplateRecord>(&c.want)) {
      ASSERT_TRUE(from_text.ok()) << c.input << ": " << from_text.error();
      EXPECT_EQ(show(*from_text), show(*want)) << c.input;
      ASSERT_TRUE(from_value.ok()) << c.input << ": " << from_value.error();
      EXPECT_EQ(*from_value, *want) << c.input;
      continue;
    }
    const std::string& want = std::get<std::string>(c.want);
    ASSERT_FALSE(from_text.ok()) << c.input;
    // A want that carries a position is compared in full. Otherwise the position is cut from the
    // actual error, so that the case checks the wording alone.
    if (want.find(" at line ") != std::string::npos) EXPECT_EQ(from_text.error(), want) << c.input;
    else EXPECT_EQ(from_text.error().substr(0, from_text.error().find(" at line ")), want) << c.input;
    if (want.starts_with("duplicate field")) continue;  // a parsed value cannot see repeats
    // A parsed value has no line or column left, so its errors are compared without them.
    std::string bare = want.substr(0, want.find(" at line "));
    // The text reader stops at the surplus element, while the value reader knows the full length
    // and reports it. The 7 belongs to the one case of this kind, an array of seven elements for
    // six fields.
    if (bare == "trailing characters") bare = "invalid length 7, expected fewer elements in array";
    ASSERT_FALSE(from_value.ok()) << c.input;
    EXPECT_EQ(from_value.error(), bare) << c.input;
  }
}

// The JSON parser has already merged the repeated key before the record reader runs, so the later
// "b" stands; reading the same text directly is an error.
TEST(TemplateRecordRead, ParsedValueKeepsTheLastOfRepeatedKeys) {
  auto r = util::rec::read_value<TemplateRecord>(Json::parse(R"({"id":"a","id":"b","name":"A","mode":"m"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, "b");
}

TEST(TemplateRecordRead, ListFailsAsAWhole) {
  // Elements of one list may use different forms, here an array and then an object.
  auto ok = util::rec::read_text<std::vector<TemplateRecord>>(R"([["a","A","m"],{"id":"b","name":"B","mode":"m"}])");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
  auto bad = util::rec::read_text<std::vector<TemplateRecord>>(R"([["a","A","m"],{"id":"b","mode":"m"}])");
  ASSERT_FALSE(bad.ok());
  // The position counts from the start of the whole list, not of the element: 15 characters come
  // before the second record and its closing brace is the 21st, which gives 36.
  EXPECT_EQ(bad.error(), "missing field `name` at line 1 column 36");
  EXPECT_EQ(util::rec::read_value<std::vector<TemplateRecord>>(Json::object()).error(), "invalid type: map, expected a sequence");
}

TEST(TemplateRecordWrite, TextKeepsDeclaredOrderAndValueSortsKeys) {
  auto read = util::rec::read_text<TemplateRecord>(
      R"({"note":1,"mode":"m","name":"A","id":"t1","ruleLayers":{"z":{"b":1,"a":2},"c":[]}})");
  ASSERT_TRUE(read.ok()) << read.error();
  // The record's own fields keep their declared order, while keys within ruleLayers are sorted.
  // The unknown "note" is gone, and fields that were absent are written with their defaults.
  EXPECT_EQ(util::dump_pretty(util::rec::write(*read)),
            "{\n"
            "  \"id\": \"t1\",\n"
            "  \"name\": \"A\",\n"
            "  \"mode\": \"m\",\n"
            "  \"ruleLayers\": {\n"
            "    \"c\": [],\n"
            "    \"z\": {\n"
            "      \"a\": 2,\n"
            "      \"b\": 1\n"
            "    }\n"
            "  },\n"
            "  \"importedAt\": \"\",\n"
            "  \"active\": false\n"
            "}");
  // to_sorted also orders the record's own fields, so "active" comes first.
  EXPECT_EQ(util::dump_compact(util::to_sorted(util::rec::write(tpl("t1", "A", "m")))),
            R"({"active":false,"id":"t1","importedAt":"","mode":"m","name":"A","ruleLayers":null})");
  EXPECT_EQ(util::dump_compact(util::to_sorted(util::rec::write(std::vector<TemplateRecord>{}))), "[]");
}

TEST(SemanticGroupLiteRead, Cases) {
  using G = LayerSemanticGroup;
  struct Case {
    const char* input;
    std::variant<G, std::string> want;
  };
  // Priority must be a JSON integer within 64 signed bits. 1e3 is refused because it parses as
  // floating point, although its value is whole, and one past the maximum is an invalid value, not
  // an invalid type. An array is read by position, so the fifth element of the long one meets
  // needsConfirmation and has to be a boolean. It may stop early once the name is given.
  const Case cases[] = {
      {R"({"name":"g"})", G{"g"}},
      {R"({"name":"g","priority":-3})", G{"g", -3}},
      {R"({"name":"g","priority":-9223372036854775808})", G{"g", INT64_MIN}},
      {R"({"name":"g","priority":9223372036854775807})", G{"g", INT64_MAX}},
      {R"({"name":"g","priority":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"name":"g","priority":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"name":"g","priority":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"g","priority":null})", "invalid type: null, expected i64"},
      {R"({"name":"g","action":"proxy","target":"T","needsConfirmation":true,"isDefault":true,"matchers":[]})",
       G{"g", 0, "proxy", "T", true, true, {}}},
      {R"({"name":"g","matchers":[{"matchType":"domain"}]})", G{"g", 0, "", "", false, false, {{"domain", ""}}}},
      {R"({"name":"g","matchers":[["domain","a.com"]]})", G{"g", 0, "", "", false, false, {{"domain", "a.com"}}}},
      {R"({"name":"g","matchers":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"g","matchers":[{"matchValue":"x"}]})", "missing field `matchType`"},
      {R"({"name":"g","isDefault":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["g",1,"direct","","",false,[]])", "invalid type: string \"\", expected a boolean"},
      {R"(["g",1,"direct"])", G{"g", 1, "direct"}},
      {R"({"priority":1})", "missing field `name`"},
      {R"([])", "invalid length 0, expected struct LayerSemanticGroup with 7 elements"},
  };
  for (const auto& c : cases) {
    // Only the parsed-value reader is used here, so the expected errors carry no position.
    auto r = util::rec::read_value<LayerSemanticGroup>(Json::parse(c.input));
    if (auto* want = std::get_if<G>(&c.want)) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *want) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), std::get<std::string>(c.want)) << c.input;
    }
  }
}

TEST(ImportedStrategyLiteRead, Cases) {
  using S = LayerStrategy;
  struct Case {
    const char* input;
    std::variant<S, std::string> want;
  };
  // Only the name is required. An absent nodeNames is an empty list, but null is refused, and a
  // single member that is not text fails the whole strategy. A fourth array element is an error
  // because the struct has three fields.
  const Case cases[] = {
      {R"(["g"])", S{"g"}},
      {R"({"name":"g","kind":"select","nodeNames":["a","b"]})", S{"g", "select", {"a", "b"}}},
      {R"({"name":"g","nodeNames":[]})", S{"g"}},
      {R"({"kind":"select"})", "missing field `name`"},
      {R"({"name":"g","nodeNames":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"g","nodeNames":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"(["g","url-test",[],"x"])", "invalid length 4, expected fewer elements in array"},
      {R"("g")", "invalid type: string \"g\", expected struct LayerStrategy"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_value<LayerStrategy>(Json::parse(c.input));
    if (auto* want = std::get_if<S>(&c.want)) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *want) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), std::get<std::string>(c.want)) << c.input;
    }
  }
}

TEST(MatcherLiteRead, Cases) {
  struct Case {
    const char* input;
    std::variant<LayerMatcher, std::string> want;
  };
  // matchType is required and matchValue may be left out, in the object form and in the array form
  // alike. Being optional does not make a field accept null.
  const Case cases[] = {
      {R"({"matchType":"domain","matchValue":"a.com"})", LayerMatcher{"domain", "a.com"}},
      {R"({"matchType":"domain","matchValue":""})", LayerMatcher{"domain", ""}},
      {R"(["ip_cidr"])", LayerMatcher{"ip_cidr", ""}},
      {R"({"matchType":"domain","matchValue":null})", "invalid type: null, expected a string"},
      {R"({"matchType":7})", "invalid type: integer `7`, expected a string"},
      {R"([])", "invalid length 0, expected struct LayerMatcher with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_value<LayerMatcher>(Json::parse(c.input));
    if (auto* want = std::get_if<LayerMatcher>(&c.want)) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *want) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), std::get<std::string>(c.want)) << c.input;
    }
  }
}

TEST(ImportedRuleSetLiteRead, Cases) {
  using R = LayerRuleSet;
  struct Case {
    const char* input;
    std::variant<R, std::string> want;
  };
  // url may be null, which reads the same as leaving it out; another kind, such as the number 5,
  // is still refused. The limits on array length hold here as well: three elements are one too
  // many for two fields.
  const Case cases[] = {
      {R"({"name":"r"})", R{"r"}},
      {R"({"name":"r","url":null})", R{"r"}},
      {R"({"name":"r","url":""})", R{"r", ""}},
      {R"({"name":"r","url":"https://e.test/a.srs"})", R{"r", "https://e.test/a.srs"}},
      {R"(["r",null])", R{"r"}},
      {R"({"name":"r","url":5})", "invalid type: integer `5`, expected a string"},
      {R"(["r","u","x"])", "invalid length 3, expected fewer elements in array"},
      {R"({"url":"u"})", "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_value<LayerRuleSet>(Json::parse(c.input));
    if (auto* want = std::get_if<R>(&c.want)) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, *want) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), std::get<std::string>(c.want)) << c.input;
    }
  }
}

// Each list is read all or nothing, but separately from the others. In the second case the
// nameless group costs the valid "a" its place, while the rule set is still read. In the third the
// fault lies deeper, in a matcher without matchType, and still empties the group list.
TEST(TemplateLayerLists, OneBadElementEmptiesTheList) {
  struct Case {
    const char* layers;
    std::size_t groups;
    std::size_t strategies;
    std::size_t rule_sets;
  };
  const Case cases[] = {
      {R"({"semanticGroups":[{"name":"a"},{"name":"b"}],"importedStrategies":[["s"]],"importedRuleSets":[]})", 2, 1,
       0},
      {R"({"semanticGroups":[{"name":"a"},{"priority":1}],"importedRuleSets":[{"name":"r"}]})", 0, 0, 1},
      {R"({"semanticGroups":[{"name":"a","matchers":[{"matchValue":"x"}]}]})", 0, 0, 0},
      {R"({"semanticGroups":{},"importedStrategies":"x","importedRuleSets":null})", 0, 0, 0},
      {R"([])", 0, 0, 0},
      {R"(null)", 0, 0, 0},
  };
  for (const auto& c : cases) {
    Json layers = Json::parse(c.layers);
    // The three readers get the whole layer document and pick out their own member. A missing
    // member, one of the wrong kind, or a document that is a list or null gives zero entries.
    EXPECT_EQ(template_store::layer_semantic_groups(layers).size(), c.groups) << c.layers;
    EXPECT_EQ(template_store::layer_imported_strategies(layers).size(), c.strategies) << c.layers;
    EXPECT_EQ(template_store::layer_imported_rule_sets(layers).size(), c.rule_sets) << c.layers;
  }
}

}  // namespace
}  // namespace zephlin
