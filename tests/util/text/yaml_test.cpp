/*
 * Table tests for parse_yaml, which turns the text of a single YAML document into a Json value or
 * an error message. Scalar tests place each text under the key "v" and compare type as well as
 * value. Document and limit tests mostly go through run(), which expects either a JSON value or an
 * exact message with its position. Some limit tests lower a field of YamlOptions so that short
 * inputs reach the bound.
 */
#include "util/text/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zephlin::util::text {
namespace {

struct ScalarCase {
  std::string yaml;  // the value of key "v"
  Json expected;
};

TEST(YamlScalars, CoreSchemaResolution) {
  // Text that fits no core form stays a string: `0o8` has no octal digit 8. 2^64-1 still fits an
  // unsigned integer, while one more falls back to a double. A bare `!` forces a string, `!!int`
  // resolves even quoted text, and an unknown tag leaves the outcome as it would be without the
  // tag.
  const std::vector<ScalarCase> cases = {
      // null
      {"null", nullptr}, {"Null", nullptr}, {"NULL", nullptr}, {"~", nullptr}, {"", nullptr}, {"nULL", "nULL"},
      // booleans: only the core spellings
      {"true", true}, {"True", true}, {"TRUE", true}, {"false", false}, {"FALSE", false},
      {"yes", "yes"}, {"on", "on"}, {"tRUE", "tRUE"},
      // integers
      {"42", 42u}, {"-42", -42}, {"+42", 42u}, {"007", 7u}, {"0o17", 15u}, {"0x1F", 31u}, {"0xff", 255u},
      {"18446744073709551615", 18446744073709551615ull}, {"-9223372036854775808", INT64_MIN},
      {"18446744073709551616", 18446744073709551616.0}, {"0o8", "0o8"}, {"0x", "0x"}, {"-0x1", "-0x1"},
      {"1_000", "1_000"}, {"0b101", "0b101"},
      // floats
      {"1.5", 1.5}, {"-1.5e3", -1500.0}, {".5", 0.5}, {"1.", 1.0}, {"1e3", 1000.0}, {"+2.5E-1", 0.25},
      {"1e999", INFINITY}, {".inf", INFINITY}, {"-.Inf", -INFINITY}, {"+.INF", INFINITY},
      {"1e", "1e"}, {"1.5.5", "1.5.5"}, {".", "."}, {".NAn", ".NAn"}, {"inf", "inf"},
      // everything else is a string
      {"a:b", "a:b"}, {"2001:db8::1", "2001:db8::1"}, {"2024-01-01", "2024-01-01"}, {"剩余流量", "剩余流量"},
      // quoted and block scalars never resolve
      {"\"42\"", "42"}, {"'true'", "true"}, {"\"\"", ""}, {"'~'", "~"}, {"|\n  text\n", "text\n"},
      {">-\n  a\n  b\n", "a b"},
      // tags
      {"!!str 42", "42"}, {"! 42", "42"}, {"!!int \"42\"", 42u}, {"!!float 1", 1.0}, {"!!bool 'true'", true},
      {"!!null ''", nullptr}, {"!custom 42", 42u}, {"!custom '42'", "42"},
  };
  for (const auto& c : cases) {
    const auto r = parse_yaml("v: " + c.yaml);
    // Stops the test here, since the next line reads the parsed value, which a failed result
    // lacks.
    ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error();
    const Json& v = (*r)["v"];
    EXPECT_EQ(v, c.expected) << c.yaml << " gave " << v.dump();
    // Json compares numbers across types, so an integer 1 would pass the value check for `!!float
    // 1`; the type check catches it.
    EXPECT_EQ(v.type(), c.expected.type()) << c.yaml;
  }
}

// Kept out of the table above because NaN is unequal to itself, so an equality check could not
// pass.
TEST(YamlScalars, NotANumber) {
  for (const std::string s : {".nan", ".NaN", ".NAN"}) {
    const auto r = parse_yaml("v: " + s);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)["v"].is_number_float()) << s;
    EXPECT_TRUE(std::isnan((*r)["v"].get<double>())) << s;
  }
}

struct DocCase {
  std::string name;
  std::string yaml;
  std::string json;  // expected value, or "ERR:<message>"
};

// A failed ASSERT returns from this helper only: the remaining cases of the call are skipped, but
// the calling test carries on with its next statement.
void run(const std::vector<DocCase>& cases, const YamlOptions& options = {}) {
  for (const auto& c : cases) {
    const auto r = parse_yaml(c.yaml, options);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // No JSON text begins with `ERR:`, so the two kinds of expectation cannot be confused.
    if (c.json.rfind("ERR:", 0) == 0) {
      ASSERT_FALSE(r.ok()) << c.name << " gave " << r->dump();
      EXPECT_EQ(r.error(), c.json.substr(4)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      // Parsing the expected text makes its spacing irrelevant, which lets long JSON be wrapped
      // over several lines.
      EXPECT_EQ(*r, Json::parse(c.json)) << c.name << " gave " << r->dump();
    }
  }
}

TEST(YamlDocuments, Structure) {
  // Keys skip scalar resolution, so `0x10` stays "0x10" and does not become 16. An alias used as a
  // key supplies its anchor's text: `*n` becomes "srv". The space before its colon matters,
  // because YAML permits a colon inside an anchor name. An alias takes the latest definition above
  // it, so `d` gets 2 while `b` keeps 1.
  run({
      {"clash-like proxies",
       "port: 7890\n"
       "proxies:\n"
       "  - name: \"香港 01\"\n"
       "    type: ss\n"
       "    server: 1.2.3.4\n"
       "    port: 8388\n"
       "    cipher: aes-256-gcm\n"
       "    password: \"123\"\n"
       "    udp: true\n"
       "  - {name: b, type: vmess, server: h.example, port: 443, uuid: u, ws-opts: {path: /ws, headers: {Host: h}}}\n"
       "proxy-groups: []\n",
       R"({"port":7890,"proxies":[{"name":"香港 01","type":"ss","server":"1.2.3.4","port":8388,
          "cipher":"aes-256-gcm","password":"123","udp":true},
          {"name":"b","type":"vmess","server":"h.example","port":443,"uuid":"u",
           "ws-opts":{"path":"/ws","headers":{"Host":"h"}}}],"proxy-groups":[]})"},
      {"root scalar", "42", "42"},
      {"root sequence", "- a\n- 1\n-\n", R"(["a",1,null])"},
      {"explicit document markers", "%YAML 1.2\n---\na: 1\n...\n", R"({"a":1})"},
      {"document of nothing", "---\n", "null"},
      {"keys are scalar texts as written", "1: a\ntrue: b\n~: c\n'q': d\n0x10: e\n", R"({"1":"a","true":"b","~":"c","q":"d","0x10":"e"})"},
      {"anchors and aliases", "base: &b {x: 1, y: [a]}\nuse: *b\nname: &n srv\n*n : 2\n",
       R"({"base":{"x":1,"y":["a"]},"use":{"x":1,"y":["a"]},"name":"srv","srv":2})"},
      {"merge key is an ordinary key", "a: &a {x: 1}\nb:\n  <<: *a\n  y: 2\n", R"({"a":{"x":1},"b":{"<<":{"x":1},"y":2}})"},
      {"anchor redefined", "a: &x 1\nb: *x\nc: &x 2\nd: *x\n", R"({"a":1,"b":1,"c":2,"d":2})"},
  });
}

TEST(YamlDocuments, Errors) {
  // Lines and columns count from 1. A duplicate is reported where the key recurs, an alias key
  // where the alias stands and not its anchor, and a bad tagged value at its tag. An anchor is not
  // yet defined inside its own node, which is why a recursive alias reads as undefined.
  run({
      {"empty text", "", "ERR:the YAML text holds no document"},
      {"comments only", "# nothing\n\n", "ERR:the YAML text holds no document"},
      {"two documents", "proxies: []\n---\nb: 2\n",
       "ERR:the YAML text holds more than one document (the second starts at line 2 column 1)"},
      {"sequence as key", "? [a, b]\n: 1\n", "ERR:mapping keys must be scalars at line 1 column 3"},
      {"mapping as key", "{a: 1}: x\n", "ERR:mapping keys must be scalars at line 1 column 1"},
      {"alias of a sequence as key", "a: &x [1]\n*x : 2\n", "ERR:mapping keys must be scalars at line 2 column 1"},
      {"duplicate key", "a: 1\nb: 2\na: 3\n", "ERR:duplicate mapping key `a` at line 3 column 1"},
      {"undefined alias", "a: *nope\n", "ERR:undefined alias `nope` at line 1 column 4"},
      {"recursive alias", "a: &r [*r]\n", "ERR:undefined alias `r` at line 1 column 8"},
      {"bad tagged value", "v: !!int abc\n", "ERR:invalid !!int value `abc` at line 1 column 4"},
      {"unclosed flow sequence", "a: [1, 2\nb: 3\n",
       "ERR:did not find expected ',' or ']' at line 2 column 2 (while parsing a flow sequence at line 1 column 4)"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n",
       "ERR:did not find expected key at line 3 column 2 (while parsing a block mapping at line 1 column 1)"},
      {"tab indentation", "a:\n\tb: 1\n",
       "ERR:found character that cannot start any token at line 2 column 1 (while scanning for the next token at line 2 column 1)"},
      {"ill-formed utf-8", "a: b\nc: \xFF\n", "ERR:invalid leading UTF-8 octet (byte 0xFF) at line 2 column 4"},
  });
}

// Large mappings find duplicates through a set of their keys rather than by walking their members:
// both ways must agree, at the size where one hands over to the other and beyond it.
TEST(YamlDocuments, DuplicateKeysInLargeMappings) {
  // Writes one key per line, k0 to k(n-1), so a line appended after keys(n) is line n+1.
  const auto keys = [](int n) {
    std::string y;
    for (int i = 0; i < n; ++i) y += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    return y;
  };
  const auto line = [](int n) { return " at line " + std::to_string(n) + " column 1"; };
  run({
      {"15 keys, then a repeat", keys(15) + "k0: x\n", "ERR:duplicate mapping key `k0`" + line(16)},
      {"16 keys, then a repeat", keys(16) + "k15: x\n", "ERR:duplicate mapping key `k15`" + line(17)},
      {"17 keys, then a repeat", keys(17) + "k3: x\n", "ERR:duplicate mapping key `k3`" + line(18)},
      {"a repeat far on", keys(40) + "k39: [1]\n", "ERR:duplicate mapping key `k39`" + line(41)},
      {"an alias key repeating a text", "a: &n k1\n" + keys(30) + "*n : x\n", "ERR:duplicate mapping key `k1` at line 32 column 1"},
      {"40 distinct keys", keys(40), [&] {
         Json j = Json::object();
         for (int i = 0; i < 40; ++i) j["k" + std::to_string(i)] = i;
         return j.dump();
       }()},
  });
}

TEST(YamlLimits, Depth) {
  // Nested brackets are both valid YAML and valid JSON, so one string serves as input and
  // expectation. The outermost sequence is level 1, so the 128th bracket, at column 128, is the
  // first one refused.
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  run({
      {"at the limit", nested(127), nested(127)},
      {"beyond the limit", nested(128), "ERR:YAML nesting deeper than 127 levels at line 1 column 128"},
  });
  // An alias counts at its full depth where it is used.
  YamlOptions shallow;
  // In the first case the mapping and two sequences make exactly 3 levels. In the second, the
  // mapping and the outer sequence of `b` use 2 and the alias brings 2 more, making 4.
  shallow.max_depth = 3;
  run({
      {"alias fits", "a: &a [[1]]\n", R"({"a":[[1]]})"},
      {"alias too deep", "a: &a [[1]]\nb: [*a]\n", "ERR:YAML nesting deeper than 3 levels at line 2 column 5"},
  },
      shallow);
}

TEST(YamlLimits, AliasExpansion) {
  // Nine levels of nine references: 9^9 copies of "lol" if expanded.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each pass adds a line such as `b: &b [*a,*a,...]` with nine references to the line before. The
  // line for `f` alone would expand to 9^6 = 531441 strings, above the default of 500000 nodes
  // quoted in a message below.
  for (char c = 'b'; c <= 'i'; ++c) {
    const char prev = static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? "," : "") + "*" + prev;
    laughs += "]\n";
  }
  const auto r = parse_yaml(laughs);
  ASSERT_FALSE(r.ok());
  // Matches just the start of the message, so the test does not depend on the default limits or on
  // where expansion stops.
  EXPECT_NE(r.error().find("YAML aliases expand beyond the limit"), std::string::npos) << r.error();

  // Long texts are bounded too, not only node counts.
  YamlOptions small;
  // Each alias of the 600-byte text costs 600: one fits in 1000, two make 1200. The anchored
  // original is not charged, or the first alias would already be refused.
  small.max_alias_bytes = 1000;
  const std::string big(600, 'x');
  run({{"one copy fits", "a: &a " + big + "\nb: *a\n", Json{{"a", big}, {"b", big}}.dump()},
       {"two copies do not", "a: &a " + big + "\nb: *a\nc: *a\n",
        "ERR:YAML aliases expand beyond the limit of 500000 nodes or 1000 bytes at line 3 column 4"}},
      small);

  // Ordinary reuse, such as groups sharing one member list, stays well within the limit.
  std::string groups = "all: &all [";
  for (int i = 0; i < 1000; ++i) groups += (i ? ",n" : "n") + std::to_string(i);
  groups += "]\ngroups:\n";
  // Fifty groups of 1000 names expand to 50000 strings, a tenth of the default node limit.
  for (int g = 0; g < 50; ++g) groups += "  - {name: g" + std::to_string(g) + ", proxies: *all}\n";
  const auto ok = parse_yaml(groups);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // Checks the last member of the last group, so a list cut short during expansion would show.
  EXPECT_EQ((*ok)["groups"][49]["proxies"][999], "n999");
}

}  // namespace
}  // namespace zephlin::util::text
