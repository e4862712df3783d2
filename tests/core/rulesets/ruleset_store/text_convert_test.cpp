/*
 * Tests the conversion of rule set texts into the JSON document the kernel reads, and the counters
 * for lines and rules. The conversion tables check each result twice: parsed, to compare the
 * content, and as raw bytes against the output of the JSON library's own writer. Two further tests
 * fix the escaping of special characters and the exact bytes for an empty text.
 */
#include "core/rulesets/ruleset_store/text_convert.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin {
namespace {
using nlohmann::json;

// These rows each yield a single rule, so the table holds just that rule and the loop wraps it in
// the document.
TEST(ConvertTextRuleSetTest, Table) {
  struct Case {
    std::string name, text;
    json rule;
  };
  // nlohmann turns a braced list into an object when each element is a pair starting with a
  // string, and into an array otherwise; that is how the nested braces here become keys with
  // lists. In payload form an item is taken whole: commas do not split it, quotes are removed, and
  // "+.example.org" loses its plus but keeps the dot. One "payload:" line is enough for lines
  // above it to be read as items too. Addresses go to ip_cidr, but a slash alone does not make
  // one.
  const std::vector<Case> cases = {
      {"line form", "DOMAIN-SUFFIX,example.com\nIP-CIDR,10.0.0.0/8,no-resolve\n",
       {{"domain_suffix", {"example.com"}}, {"ip_cidr", {"10.0.0.0/8"}}}},
      {"case and blanks", "domain-keyword , ads ,REJECT\n", {{"domain_keyword", {"ads"}}}},
      {"skipped types and comments",
       "# comment\nGEOIP,CN\nMATCH,DIRECT\nRULE-SET,x\nAND,((DOMAIN,a))\n  # indented\n", json::object()},
      {"empty value kept", "DOMAIN,\n", {{"domain", {""}}}},
      {"duplicates and order kept", "DOMAIN,b\nDOMAIN,a\nDOMAIN,b\n", {{"domain", {"b", "a", "b"}}}},
      {"CRLF", "DOMAIN-SUFFIX,a.com\r\nDOMAIN,b.com\r\n", {{"domain", {"b.com"}}, {"domain_suffix", {"a.com"}}}},
      // Types are upper-cased by Unicode rules: the dotless i becomes I.
      {"unicode type case", "domaın,x\n", {{"domain", {"x"}}}},
      {"payload form",
       "payload:\n  - example.com\n  - '+.example.org'\n  - \"quoted.net\"\n  - '2001:db8::/32'\n  - 10.0.0.0/8\n"
       "  - '192.168.0.0/16'\n  - ::ffff:1.2.3.4/128\n  # comment\n  -\n  - ''\n  - +\n",
       {{"domain_suffix", {"example.com", ".example.org", "quoted.net", ""}},
        {"ip_cidr", {"2001:db8::/32", "10.0.0.0/8", "192.168.0.0/16", "::ffff:1.2.3.4/128"}}}},
      {"payload form CRLF", "payload:\r\n  - a.com\r\n  - 'b.com'\r\n", {{"domain_suffix", {"a.com", "b.com"}}}},
      {"payload items never split at commas", "payload:\n- DOMAIN,example.com\n",
       {{"domain_suffix", {"DOMAIN,example.com"}}}},
      {"a slash and a dot but no address", "payload:\n- example.com/path\n", {{"domain_suffix", {"example.com/path"}}}},
      {"payload anywhere switches the whole text", "DOMAIN-SUFFIX,example.com\n  payload:\n",
       {{"domain_suffix", {"DOMAIN-SUFFIX,example.com"}}}},
      {"payloads skips lines starting with payload", "payload:\npayloadish.com\n- a\n", {{"domain_suffix", {"a"}}}},
      {"bare domains without payload", "a.com\n+.b.com\n10.0.0.0/8\n",
       {{"domain_suffix", {"a.com", ".b.com"}}, {"ip_cidr", {"10.0.0.0/8"}}}},
      {"empty", "", json::object()},
      {"ill-formed bytes", "DOMAIN,a\xff.com\n", {{"domain", {"a\xef\xbf\xbd.com"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = ruleset_store::convert_text_ruleset(c.text);
    json doc = json::parse(out);
    EXPECT_EQ(doc, (json{{"rules", json::array({c.rule})}, {"version", 1}}));
    // Laid out exactly as the program's JSON writer lays out the same document.
    EXPECT_EQ(out, doc.dump(2));
  }
}

// The kernel ANDs the different keys of one rule: each group the kernel ORs within stands alone.
TEST(ConvertTextRuleSetTest, OneRulePerGroupTheKernelAnds) {
  struct Case {
    std::string name, text;
    json rules;
  };
  // Domains and addresses share one rule, as do single ports and port ranges, while process names,
  // process paths, source addresses and source ports each get their own. A single port becomes a
  // number and 8000-9000 becomes "8000:9000"; 70000 is dropped because ports end at 65535. Options
  // such as no-resolve and targets such as DIRECT are cut off, but in a regex the commas belong to
  // the pattern.
  const std::vector<Case> cases = {
      {"every type",
       "DOMAIN,a.com\nDOMAIN-SUFFIX,b.com\nDOMAIN-KEYWORD,c\nDOMAIN-REGEX,^d\\.com$\nIP-CIDR,1.2.3.0/24\n"
       "IP-CIDR6,2001:db8::/32,no-resolve\nPROCESS-NAME,app.exe,DIRECT\nPROCESS-PATH,C:\\Tools\\app.exe\n"
       "SRC-IP-CIDR,192.168.1.0/24\nDST-PORT,443\nDST-PORT,8000-9000\nSRC-PORT,5353\n",
       json::array({{{"domain", {"a.com"}},
                     {"domain_keyword", {"c"}},
                     {"domain_regex", {"^d\\.com$"}},
                     {"domain_suffix", {"b.com"}},
                     {"ip_cidr", {"1.2.3.0/24", "2001:db8::/32"}}},
                    {{"port", {443}}, {"port_range", {"8000:9000"}}},
                    {{"process_name", {"app.exe"}}},
                    {{"process_path", {"C:\\Tools\\app.exe"}}},
                    {{"source_ip_cidr", {"192.168.1.0/24"}}},
                    {{"source_port", {5353}}}})},
      {"a domain and a process match either", "DOMAIN,a.com\nPROCESS-NAME,app.exe\n",
       json::array({{{"domain", {"a.com"}}}, {{"process_name", {"app.exe"}}}})},
      {"a pattern keeps its commas", "DOMAIN-REGEX,^a{1,3}\\.com$\n", json::array({{{"domain_regex", {"^a{1,3}\\.com$"}}}})},
      {"a port that is none is left out", "DST-PORT,http\nDST-PORT,70000\nDOMAIN,a\n", json::array({{{"domain", {"a"}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = ruleset_store::convert_text_ruleset(c.text);
    json doc = json::parse(out);
    EXPECT_EQ(doc, (json{{"rules", c.rules}, {"version", 1}}));
    // Laid out exactly as the program's JSON writer lays out the same document.
    EXPECT_EQ(out, doc.dump(2));
  }
}

TEST(ConvertTextRuleSetTest, EscapesMatchTheWriter) {
  // The escape \x01 ends at the y because y is no hex digit; a letter from a to f in its place
  // would be read as part of the number.
  const std::string text = "DOMAIN,a\"b\\c\tz\x01y/\xe4\xb8\xad\n";
  const std::string out = ruleset_store::convert_text_ruleset(text);
  EXPECT_EQ(out, json::parse(out).dump(2));
  // Quotes, backslashes and control characters are escaped, while the slash and the Chinese
  // character pass through as they are. The tab inside the value is kept.
  EXPECT_NE(out.find("a\\\"b\\\\c\\tz\\u0001y/\xe4\xb8\xad"), std::string::npos) << out;
}

// An empty text still gives one rule, an empty object, and not an empty list.
TEST(ConvertTextRuleSetTest, EmptyDocumentBytes) {
  EXPECT_EQ(ruleset_store::convert_text_ruleset(""), "{\n  \"rules\": [\n    {}\n  ],\n  \"version\": 1\n}");
}

TEST(RuleCountsTest, Table) {
  struct Case {
    std::string text;
    std::uint64_t non_blank, rules;
  };
  // The two counts differ by the comment lines: in the third row a, # x, # y and b are four
  // non-blank lines, but just a and b are rules. The "payload:" header is counted as a rule line
  // as well. The wide space U+3000 is blank like a tab.
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"a\nb", 2, 2},
      {"a\r\n\r\n# x\n  # y\nb\n", 4, 2},
      {"payload:\n  - a\n", 2, 2},
      {"\u3000\n\t\n", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ruleset_store::count_non_blank_lines(c.text), c.non_blank) << c.text;
    EXPECT_EQ(ruleset_store::count_rule_lines(c.text), c.rules) << c.text;
  }
  // Elements of "rules" arrays are added up wherever they are nested, as in 2 + 1 = 3. A "rules"
  // key that is no array adds nothing, and the search goes on in its neighbours.
  const std::vector<std::pair<json, std::uint64_t>> values = {
      {json::parse(R"({"rules": [{"domain": ["a", "b"]}, {}], "version": 1})"), 2},
      {json::parse(R"({"rules": 5, "x": {"rules": [1]}})"), 1},
      {json::parse(R"([{"rules": [1, 2]}, [{"rules": [3]}], 7, "s"])"), 3},
      {json::parse(R"({"a": {"b": {"rules": []}}})"), 0},
      {json(5), 0},
  };
  for (const auto& [v, n] : values) EXPECT_EQ(ruleset_store::count_rules_in_json(v), n) << v.dump();
}

}  // namespace
}  // namespace zephlin
