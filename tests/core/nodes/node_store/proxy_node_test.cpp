/*
 * Reads node records from JSON text and from already parsed values, and writes them back. A good
 * read is compared through the compact JSON it writes, marked with a leading "=", a failed one
 * through its exact message, so the tables pin wording as well as outcome. Both sources run side
 * by side because they part ways on repeated members, surplus array elements and the choice among
 * several faults. Later tests cover whole lists, the two optional blocks alone, and a full record
 * that must come back unchanged.
 */
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/rec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zephlin {
namespace {

using util::Json;

// The five required members without braces, so that node_with() can add more inside the same
// object. What is added must begin with its own comma or be empty.
constexpr const char* kBase = R"("id":"a","name":"n","type":"vmess","server":"h","port":443)";
std::string node_with(const std::string& members) { return std::string("{") + kBase + members + "}"; }
// Added members must be given in declared order, whatever order the input had, and objects inside
// pass-through values with sorted keys, because that is how they are written.
std::string minimal_out(const std::string& members) {
  return std::string(R"({"id":"a","name":"n","type":"vmess","server":"h","port":443)") + members + "}";
}

std::string strip_position(const std::string& e) { return e.substr(0, e.find(" at line ")); }

// "=" + compact JSON of the node read, or the error text.
std::string from_text(const std::string& element) {
  // The element is wrapped in a list of one, so columns would count the added bracket; dropping
  // the position lets a row state the message alone.
  auto r = util::rec::read_text<std::vector<ProxyNode>>("[" + element + "]");
  if (!r.ok()) return strip_position(r.error());
  return "=" + util::dump_compact(util::rec::write(r->at(0)));
}
std::string from_value(const std::string& element) {
  // Parsing comes first, so the reader's errors have no position and only the last of two equal
  // names is left to read. Json::parse throws on malformed text, so each input in the table must
  // be valid JSON.
  auto r = util::rec::read_value<ProxyNode>(Json::parse(element));
  if (!r.ok()) return r.error();
  return "=" + util::dump_compact(util::rec::write(*r));
}

// For optional members null means absent, for required ones it is an error: "uuid":null reads as
// the bare record, "port":null is refused. An empty string, false and an empty block are values
// and are written back.
TEST(ProxyNodeReading, OneRecordFromTextAndFromValue) {
  struct Case {
    std::string input;
    std::string text;   // result from nodes.json text (position stripped)
    std::string value;  // result from a parsed value
  };
  const std::string min = "=" + minimal_out("");
  // One element past the 24 of a record. The text reader meets it where the closing bracket should
  // be, which gives "trailing characters"; the value reader can name the array's length, 25.
  const std::string twenty_five =
      R"(["a","n","vmess","h",443,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1])";
  // The array form goes by position in declared order: the sixth element is uuid and the eleventh
  // tls, as the row with "u" and true shows. Elements after port may be left off, so length 5
  // reads, while length 4 lacks port and is refused.
  const std::vector<Case> cases = {
      {node_with(""), min, min},
      {R"(["a","n","vmess","h",443])", min, min},
      {R"(["a","n","vmess","h"])", "invalid length 4, expected struct ProxyNode with 24 elements",
       "invalid length 4, expected struct ProxyNode with 24 elements"},
      {"[]", "invalid length 0, expected struct ProxyNode with 24 elements",
       "invalid length 0, expected struct ProxyNode with 24 elements"},
      {twenty_five, "trailing characters", "invalid length 25, expected fewer elements in array"},
      {R"(["a","n","vmess","h",443,"u",null,null,null,null,true])", "=" + minimal_out(R"(,"uuid":"u","tls":true)"),
       "=" + minimal_out(R"(,"uuid":"u","tls":true)")},
      {"5", "invalid type: integer `5`, expected struct ProxyNode", "invalid type: integer `5`, expected struct ProxyNode"},
      {"null", "invalid type: null, expected struct ProxyNode", "invalid type: null, expected struct ProxyNode"},
      // Required members and their order of report.
      {R"({"id":"a","name":"n","type":"vmess","port":443})", "missing field `server`", "missing field `server`"},
      {R"({"type":"vmess","server":"h"})", "missing field `id`", "missing field `id`"},
      {R"({"id":"a","type":"vmess","server":"h"})", "missing field `name`", "missing field `name`"},
      {R"({"id":7,"name":"n","type":"vmess","server":"h"})", "invalid type: integer `7`, expected a string",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":null,"name":"n","type":"vmess","server":"h","port":1})", "invalid type: null, expected a string",
       "invalid type: null, expected a string"},
      {R"({"id":"a","Name":"n","type":"vmess","server":"h","port":443})", "missing field `name`",
       "missing field `name`"},
      {R"({"id":"a","name":"n","type":"vmess","server":"h","Port":443})", "missing field `port`",
       "missing field `port`"},
      // Text reports the first fault in the document, a value the member whose name sorts first.
      {R"({"port":"x","id":7,"name":"n","type":"t","server":"h"})", "invalid type: string \"x\", expected u16",
       "invalid type: integer `7`, expected a string"},
      // Port range and kinds.
      {R"({"id":"a","name":"n","type":"vmess","server":"h","port":0})", "=" + std::string(R"({"id":"a","name":"n","type":"vmess","server":"h","port":0})"),
       "=" + std::string(R"({"id":"a","name":"n","type":"vmess","server":"h","port":0})")},
      {R"({"id":"a","name":"n","type":"vmess","server":"h","port":65535})",
       "=" + std::string(R"({"id":"a","name":"n","type":"vmess","server":"h","port":65535})"),
       "=" + std::string(R"({"id":"a","name":"n","type":"vmess","server":"h","port":65535})")},
      {R"({"id":"a","name":"n","type":"vmess","server":"h","port":65536})", "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","name":"n","type":"vmess","server":"h","port":-1})", "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","name":"n","type":"vmess","server":"h","port":443.0})",
       "invalid type: floating point `443.0`, expected u16", "invalid type: floating point `443.0`, expected u16"},
      {R"({"id":"a","name":"n","type":"vmess","server":"h","port":"443"})", "invalid type: string \"443\", expected u16",
       "invalid type: string \"443\", expected u16"},
      {R"({"id":"a","name":"n","type":"vmess","server":"h","port":null})", "invalid type: null, expected u16",
       "invalid type: null, expected u16"},
      // Absent, null and empty.
      {node_with(R"(,"uuid":"")"), "=" + minimal_out(R"(,"uuid":"")"), "=" + minimal_out(R"(,"uuid":"")")},
      {node_with(R"(,"uuid":null,"tls":null,"headers":null,"raw":null,"hysteria":null,"reality":null)"), min, min},
      {node_with(R"(,"tls":false)"), "=" + minimal_out(R"(,"tls":false)"), "=" + minimal_out(R"(,"tls":false)")},
      {node_with(R"(,"tls":"true")"), "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected a boolean"},
      {node_with(R"(,"tls":1)"), "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {node_with(R"(,"sni":5)"), "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      // Pass-through values, objects sorted, numbers by value.
      {node_with(R"(,"headers":"host","raw":[1,2],"extra":{"b":1.50,"a":{}})"),
       "=" + minimal_out(R"(,"headers":"host","raw":[1,2],"extra":{"a":{},"b":1.5})"),
       "=" + minimal_out(R"(,"headers":"host","raw":[1,2],"extra":{"a":{},"b":1.5})")},
      // Blocks.
      {node_with(R"(,"hysteria":[])"), "=" + minimal_out(R"(,"hysteria":{})"), "=" + minimal_out(R"(,"hysteria":{})")},
      {node_with(R"(,"hysteria":{})"), "=" + minimal_out(R"(,"hysteria":{})"), "=" + minimal_out(R"(,"hysteria":{})")},
      {node_with(R"(,"hysteria":[100])"), "=" + minimal_out(R"(,"hysteria":{"upMbps":100})"),
       "=" + minimal_out(R"(,"hysteria":{"upMbps":100})")},
      {node_with(R"(,"hysteria":{"upMbps":4294967295,"obfs":"o","x":1})"),
       "=" + minimal_out(R"(,"hysteria":{"upMbps":4294967295,"obfs":"o"})"),
       "=" + minimal_out(R"(,"hysteria":{"upMbps":4294967295,"obfs":"o"})")},
      {node_with(R"(,"hysteria":{"upMbps":4294967296})"), "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {node_with(R"(,"hysteria":{"upMbps":-5})"), "invalid value: integer `-5`, expected u32",
       "invalid value: integer `-5`, expected u32"},
      {node_with(R"(,"hysteria":{"downMbps":1.5})"), "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u32"},
      {node_with(R"(,"hysteria":"fast")"), "invalid type: string \"fast\", expected struct HysteriaConfig",
       "invalid type: string \"fast\", expected struct HysteriaConfig"},
      {node_with(R"(,"hysteria":[1,2,"o","p",5])"), "trailing characters",
       "invalid length 5, expected fewer elements in array"},
      {node_with(R"(,"reality":{})"), "=" + minimal_out(R"(,"reality":{})"), "=" + minimal_out(R"(,"reality":{})")},
      {node_with(R"(,"reality":[])"), "=" + minimal_out(R"(,"reality":{})"), "=" + minimal_out(R"(,"reality":{})")},
      {node_with(R"(,"reality":{"publicKey":"k"})"), "=" + minimal_out(R"(,"reality":{"publicKey":"k"})"),
       "=" + minimal_out(R"(,"reality":{"publicKey":"k"})")},
      {node_with(R"(,"reality":[null,"s"])"), "=" + minimal_out(R"(,"reality":{"shortId":"s"})"),
       "=" + minimal_out(R"(,"reality":{"shortId":"s"})")},
      {node_with(R"(,"reality":["k","s","x","y"])"), "trailing characters",
       "invalid length 4, expected fewer elements in array"},
      {node_with(R"(,"reality":"k")"), "invalid type: string \"k\", expected struct RealityConfig",
       "invalid type: string \"k\", expected struct RealityConfig"},
      {node_with(R"(,"reality":{"shortId":1})"), "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      // Repeats: refused in text, the last one wins in a parsed value; unknown names never count.
      {node_with(R"(,"uuid":null,"uuid":"x")"), "duplicate field `uuid`", "=" + minimal_out(R"(,"uuid":"x")")},
      {R"({"id":"a","name":"n","type":"vmess","server":"h","port":1,"port":2})", "duplicate field `port`",
       "=" + std::string(R"({"id":"a","name":"n","type":"vmess","server":"h","port":2})")},
      {node_with(R"(,"comment":1,"comment":[2],"server_name":"x")"), min, min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text(c.input), c.text) << c.input;
    EXPECT_EQ(from_value(c.input), c.value) << c.input;
  }
}

TEST(ProxyNodeReading, ListsFromText) {
  struct Case {
    std::string text;
    std::string result;  // "=<count>" or the error text with its position
  };
  // nested(2) is "[[]]"; the argument is the depth of brackets.
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // Column 72 is the closing brace of {"id":"b"}, where the missing name is reported: 1 character
  // for "[", 60 for the first record, 1 for the comma and 10 for the second record. The word null
  // is refused at its last letter, "{}" at its first character.
  const std::vector<Case> cases = {
      {"[]", "=0"},
      {" \t\r\n[]\n  ", "=0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[" + node_with("") + "," + R"({"id":"b"})" + "]", "missing field `name` at line 1 column 72"},
      // The line of the fault; the column is where the reader stopped inside that record.
      {"[\n" + node_with(R"(,"port":1)") + "\n]", "duplicate field `port` at line 2 column "},
      {"[" + node_with(R"(,"raw":)" + nested(125)) + "]", "=1"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_text<std::vector<ProxyNode>>(c.text);
    const std::string got = r.ok() ? "=" + std::to_string(r->size()) : r.error();
    // An expected text ending in a space breaks off before the column and is compared as a prefix.
    // back() needs a non-empty string, so no row may leave its result empty.
    if (c.result.back() == ' ') {
      EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.text;
    } else {
      EXPECT_EQ(got, c.result) << c.text;
    }
  }
  // The outer list and the record count towards the depth: 125 brackets in raw make 127 levels and
  // read in the table above, 126 make 128 and are refused.
  auto deep = util::rec::read_text<std::vector<ProxyNode>>("[" + node_with(R"(,"raw":)" + nested(126)) + "]");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(strip_position(deep.error()), "recursion limit exceeded");
  // A byte-order mark is not white space.
  EXPECT_FALSE(util::rec::read_text<std::vector<ProxyNode>>("\xEF\xBB\xBF[]").ok());
}

// Array and object records may stand in one list, and one bad record fails the whole read: in the
// fifth row the first record is complete, yet the result is the error of the second.
TEST(ProxyNodeReading, ListsFromValues) {
  struct Case {
    const char* value;
    const char* result;
  };
  const Case cases[] = {
      {"[]", "=0"},
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"[5]", "invalid type: integer `5`, expected struct ProxyNode"},
      {R"([["a","n","t","h",1],{"id":"b","name":"n","type":"t","port":1}])", "missing field `server`"},
      {R"([["a","n","t","h",1],{"id":"b","name":"n","type":"t","server":"s","port":2}])", "=2"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_value<std::vector<ProxyNode>>(Json::parse(c.value));
    EXPECT_EQ(r.ok() ? "=" + std::to_string(r->size()) : r.error(), c.result) << c.value;
  }
}

// Each value is read as both blocks, because position decides the type an array element must have:
// the string "1" is refused as upMbps but accepted as publicKey, and the number 1 the other way
// round.
TEST(ProxyNodeReading, BlocksOnTheirOwn) {
  struct Case {
    const char* value;
    const char* hysteria;
    const char* reality;
  };
  // An empty array is a block with nothing set, written as {}, whereas null means no block. In
  // [1,2,null,null] the nulls leave the last two hysteria members unset.
  const Case cases[] = {
      {"null", "none", "none"},
      {"[]", "{}", "{}"},
      {R"(["1"])", "invalid type: string \"1\", expected u32", "{\"publicKey\":\"1\"}"},
      {"[1,2,null,null]", "{\"upMbps\":1,\"downMbps\":2}", "invalid type: integer `1`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct HysteriaConfig",
       "invalid type: boolean `true`, expected struct RealityConfig"},
  };
  for (const auto& c : cases) {
    // The result tells whether the read succeeded, the optional inside it whether there was a
    // block: null reads without error and gives an empty optional, shown as "none".
    auto h = util::rec::read_value<std::optional<HysteriaConfig>>(Json::parse(c.value));
    ProxyNode n;
    // The error is tested first and the empty optional second, so **h, which goes through the
    // result and then the optional, is reached only with a block present. The comma expression
    // puts that block into a node, writes the node and takes this one member out of its JSON.
    std::string hs = !h.ok() ? h.error() : !*h ? "none" : (n.hysteria = **h, util::dump_compact(util::rec::write(n)["hysteria"]));
    EXPECT_EQ(hs, c.hysteria) << c.value;
    auto r = util::rec::read_value<std::optional<zephlin::RealityConfig>>(Json::parse(c.value));
    ProxyNode m;
    std::string rs = !r.ok() ? r.error() : !*r ? "none" : (m.reality = **r, util::dump_compact(util::rec::write(m)["reality"]));
    EXPECT_EQ(rs, c.reality) << c.value;
  }
}

TEST(ProxyNodeWriting, DeclaredOrderRoundTrip) {
  // All 24 members with a value each, so one that is dropped or misplaced changes the text. The
  // false in tls and the null inside raw must survive as values, not be taken for absent members.
  const std::string full =
      R"({"id":"i","name":"n","type":"vless","server":"s","port":1,"uuid":"u","password":"p","method":"m",)"
      R"("flow":"f","network":"ws","tls":false,"sni":"sn","fingerprint":"fp","path":"/","serviceName":"sv",)"
      R"("headers":{"Host":"h"},"hysteria":{"upMbps":1,"downMbps":2,"obfs":"o","obfsPassword":"op"},)"
      R"("reality":{"publicKey":"k","shortId":"sh","spiderX":"/x"},"source":"so","sourceType":"st",)"
      R"("importId":"sub_1","raw":[null,"x"],"extra":7,"region":"香港"})";
  // Read from a document that lists the members in another order.
  auto shuffled = Json::parse(full);
  auto first = util::rec::read_value<ProxyNode>(shuffled);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string once = util::dump_compact(util::rec::write(*first));
  EXPECT_EQ(once, full);
  // The second pass goes through the text reader, so both readers must arrive at the same record
  // and the same text.
  auto again = util::rec::read_text<std::vector<ProxyNode>>("[" + once + "]");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->at(0), *first);
  EXPECT_EQ(util::dump_compact(util::rec::write(again->at(0))), once);

  // A copy changed inside its blocks and values leaves the original alone.
  ProxyNode copy = *first;
  // If the two nodes shared one block, first would now hold 9 as well and the check for 1 below
  // would fail.
  copy.hysteria->upMbps = 9;
  copy.raw = util::JsonValue(Json("other"));
  EXPECT_EQ(first->hysteria->upMbps, 1u);
  EXPECT_EQ(util::dump_compact(first->raw->get()), R"([null,"x"])");
}

}  // namespace
}  // namespace zephlin
