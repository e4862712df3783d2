/*
 * Checks how two records, RuleSetEntry and OutboundPresetEntry, are read from JSON and written
 * back. A table row holds one input and the result expected of it; the input is read twice, once
 * straight from the text and once from an already parsed value. Both routes reduce the outcome to
 * a string, either "OK:" with the compact output or the error message, so success and failure
 * share one comparison. A separate test reads a record back from its key-sorted form.
 */
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "util/rec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin {
namespace {

// Reads from text and returns the outcome as one string. The position at the end of an error is
// checked to be there and then cut off, so the tables can hold the bare message.
template <class Read, class Write>
std::string via_text(Read read, Write write, std::string_view text) {
  auto r = read(text);
  if (!r.ok()) {
    const std::string& e = r.error();
    EXPECT_NE(e.find(" at line "), std::string::npos) << e;
    // "missing field `id` at line ..." becomes "missing field `id`". Were the marker absent, find
    // would give npos and substr the whole message, so a failing row would still show it.
    return e.substr(0, e.find(" at line "));
  }
  return "OK:" + util::dump_compact(write(*r));
}
template <class Read, class Write>
std::string via_value(Read read, Write write, std::string_view text) {
  // Parsing comes first here, so the reader sees a value in which a repeated key has already been
  // merged into one. The input must be well-formed JSON, or parse throws.
  auto r = read(util::Json::parse(text));
  return r.ok() ? "OK:" + util::dump_compact(write(*r)) : r.error();
}

// value_result is filled in where the two routes part: for a repeated key, and for an array with
// too many elements, which the text reader meets as trailing characters.
struct Case {
  const char* input;
  const char* text_result;
  const char* value_result;  // nullptr: same as text
};

// Seven keys that suffice for a record, without the outer braces, so that a row can append more
// keys by literal concatenation: "{" MIN_SET R"(,...})" makes one object.
#define MIN_SET R"("id":"a","name":"n","type":"REMOTE","entries":0,"autoUpdate":"24h","channel":"direct","cached":false)"
// What MIN_SET is written back as: builtin and shadowed appear as false although not given, while
// absent optional values get no key.
#define MIN_SET_OUT \
  R"({"id":"a","name":"n","type":"REMOTE","entries":0,"autoUpdate":"24h","channel":"direct","cached":false,"builtin":false,"shadowed":false})"

// Output follows the declared field order whatever the input order, as the reversed row shows.
// Unknown keys are ignored and names are case-sensitive, so "Type" does not stand in for "type". A
// null is accepted for an optional field but not for a boolean with a default.
// 18446744073709551615, the largest 64-bit unsigned value, must survive unrounded. A wrong type is
// reported before missing keys: {"entries":12.0} gives the type error although id is absent too.
TEST(RuleSetEntryRecord, ReadsAndWritesBack) {
  const Case cases[] = {
      {"{" MIN_SET "}", "OK:" MIN_SET_OUT, nullptr},
      {"{" MIN_SET R"(,"url":null,"updatedAt":null,"cacheSize":null,"format":null,"kind":"x","Type":"y"})",
       "OK:" MIN_SET_OUT, nullptr},
      {R"({"shadowed":true,"builtin":true,"format":"binary","sourceSubscriptionName":"S","sourceSubscriptionId":"s",)"
       R"("sourceTemplateId":"t","lastStatus":"ok","cacheSize":18446744073709551615,"cached":true,"channel":"proxy",)"
       R"("autoUpdate":"weekly","updatedAt":"2024","entries":18446744073709551615,"url":"https://x","type":"remote",)"
       R"("name":"GeoIP-CN","id":"b"})",
       R"(OK:{"id":"b","name":"GeoIP-CN","type":"remote","url":"https://x","entries":18446744073709551615,)"
       R"("updatedAt":"2024","autoUpdate":"weekly","channel":"proxy","cached":true,"cacheSize":18446744073709551615,)"
       R"("lastStatus":"ok","sourceTemplateId":"t","sourceSubscriptionId":"s","sourceSubscriptionName":"S",)"
       R"("format":"binary","builtin":true,"shadowed":true})",
       nullptr},
      // Required keys in declared order.
      {R"({"id":"a","name":"n","type":"LOCAL","autoUpdate":"off","cached":false})", "missing field `entries`", nullptr},
      {R"({"id":"a","name":"n","type":"LOCAL","entries":1,"autoUpdate":"off","channel":"direct"})",
       "missing field `cached`", nullptr},
      {R"({"id":"a","name":"n","Type":"LOCAL","entries":1,"autoUpdate":"off","channel":"direct","cached":true})",
       "missing field `type`", nullptr},
      {R"({})", "missing field `id`", nullptr},
      // Types and ranges.
      {"{" MIN_SET R"(,"builtin":null})", "invalid type: null, expected a boolean", nullptr},
      {R"({"entries":12.0})", "invalid type: floating point `12.0`, expected u64", nullptr},
      {R"({"entries":-1})", "invalid value: integer `-1`, expected u64", nullptr},
      {R"({"entries":"12"})", "invalid type: string \"12\", expected u64", nullptr},
      {R"({"cached":"true"})", "invalid type: string \"true\", expected a boolean", nullptr},
      {R"({"id":null})", "invalid type: null, expected a string", nullptr},
      {R"({"cacheSize":1.5})", "invalid type: floating point `1.5`, expected u64", nullptr},
      {R"({"name":"a","name":"b"})", "duplicate field `name`", "missing field `id`"},
      // Array form: the first nine values are needed, "url" and "updatedAt" as string or null.
      {R"(["a","b","REMOTE",null,0,null,"24h","direct",false])",
       R"(OK:{"id":"a","name":"b","type":"REMOTE","entries":0,"autoUpdate":"24h","channel":"direct","cached":false,"builtin":false,"shadowed":false})",
       nullptr},
      {R"(["a","b","REMOTE",null,0,null,"24h","direct"])",
       "invalid length 8, expected struct RuleSetEntry with 17 elements", nullptr},
      {R"(["a","b","REMOTE"])", "invalid length 3, expected struct RuleSetEntry with 17 elements", nullptr},
      {R"(["a","b","REMOTE",null,0,null,"24h","direct",false,null,null,null,null,null,null,true,false,1])",
       "trailing characters", "invalid length 18, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct RuleSetEntry", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(via_text(&util::rec::read_text<RuleSetEntry>, &util::rec::write<RuleSetEntry>, c.input), c.text_result)
        << c.input;
    // A null value_result falls back to the text result, so the row then demands the same outcome
    // on both routes.
    EXPECT_EQ(via_value(&util::rec::read_value<RuleSetEntry>, &util::rec::write<RuleSetEntry>, c.input),
              c.value_result ? c.value_result : c.text_result)
        << c.input;
  }
}

// Sorting changes the order of the keys, not the content: the reader finds fields by name, so the
// sorted value must give an equal record.
TEST(RuleSetEntryRecord, GenericValueSortsKeysAndReadsBack) {
  auto r = util::rec::read_text<RuleSetEntry>("{" MIN_SET R"(,"url":"u","format":"source","lastStatus":"ok"})");
  ASSERT_TRUE(r.ok()) << r.error();
  util::Json v = util::to_sorted(util::rec::write(*r));
  EXPECT_EQ(util::dump_compact(v),
            R"({"autoUpdate":"24h","builtin":false,"cached":false,"channel":"direct","entries":0,"format":"source",)"
            R"("id":"a","lastStatus":"ok","name":"n","shadowed":false,"type":"REMOTE","url":"u"})");
  auto back = util::rec::read_value<RuleSetEntry>(v);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *r);
}

#define MIN_PRESET R"("id":"p","name":"n","mode":"urltest","nodeIds":["a","b"],"updatedAt":"t")"

// nodeNames tells null from an empty list: null is dropped on writing, [] comes back as []. In
// array form the error gives the index of the first needed value that is absent, not the array's
// size: ["p","n","m",[]] has four values, the next three default, and the eighth, at index 7, is
// missing, hence "invalid length 7".
TEST(OutboundPresetRecord, ReadsAndWritesBack) {
  const Case cases[] = {
      {"{" MIN_PRESET "}",
       R"(OK:{"id":"p","name":"n","mode":"urltest","nodeIds":["a","b"],"autoGenerated":false,"updatedAt":"t"})",
       nullptr},
      {"{" MIN_PRESET R"(,"selectedNodeId":null,"region":null,"nodeNames":null,"extra":1})",
       R"(OK:{"id":"p","name":"n","mode":"urltest","nodeIds":["a","b"],"autoGenerated":false,"updatedAt":"t"})",
       nullptr},
      {R"({"nodeNames":[],"autoGenerated":true,"region":"香港","selectedNodeId":"a",)" MIN_PRESET "}",
       R"(OK:{"id":"p","name":"n","mode":"urltest","nodeIds":["a","b"],"selectedNodeId":"a","region":"香港","autoGenerated":true,"updatedAt":"t","nodeNames":[]})",
       nullptr},
      {R"({"id":"p","name":"n","mode":"m","nodeIds":[]})", "missing field `updatedAt`", nullptr},
      {R"({"id":"p","name":"n","updatedAt":"t"})", "missing field `mode`", nullptr},
      {R"({"id":"p","name":"n","mode":"m","nodeIds":[1],"updatedAt":"t"})",
       "invalid type: integer `1`, expected a string", nullptr},
      {R"({"id":"p","name":"n","mode":"m","nodeIds":null,"updatedAt":"t"})",
       "invalid type: null, expected a sequence", nullptr},
      {R"({"autoGenerated":null})", "invalid type: null, expected a boolean", nullptr},
      {R"({"mode":"a","mode":"b"})", "duplicate field `mode`", "missing field `id`"},
      // Array form: values 1-4 and the eighth are needed; the ones between default.
      {R"(["p","n","m",[],null,null,false,"t"])",
       R"(OK:{"id":"p","name":"n","mode":"m","nodeIds":[],"autoGenerated":false,"updatedAt":"t"})", nullptr},
      {R"(["p","n","m",[]])", "invalid length 7, expected struct OutboundPresetEntry with 9 elements", nullptr},
      {R"(["p","n"])", "invalid length 2, expected struct OutboundPresetEntry with 9 elements", nullptr},
      {R"(["p","n","m",[],null,null,false,"t",null,1])", "trailing characters",
       "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(via_text(&util::rec::read_text<OutboundPresetEntry>, &util::rec::write<OutboundPresetEntry>, c.input), c.text_result)
        << c.input;
    EXPECT_EQ(via_value(&util::rec::read_value<OutboundPresetEntry>, &util::rec::write<OutboundPresetEntry>, c.input),
              c.value_result ? c.value_result : c.text_result)
        << c.input;
  }
}

}  // namespace
}  // namespace zephlin
