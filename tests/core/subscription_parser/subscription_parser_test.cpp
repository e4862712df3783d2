/*
 * Exercises parse_text, which tries several subscription forms on a text and returns the nodes, a
 * format label, the parsed document if there was one, and whether it holds routing strategy. One
 * large table covers recognition and the order in which forms win; smaller tests cover the helpers
 * for information names, line splitting and strategy detection. Information nodes, which carry
 * notices instead of a usable proxy, are dropped from the nodes but stay in the document.
 */
#include "core/subscription_parser/subscription_parser.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/text/base64.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::Json;
using util::text::Base64Alphabet;
using util::text::base64_encode;

// The second proxy is an information node. Its full-width colon is no YAML separator, so the name
// needs no quotes. The quoted port of JP makes it text rather than a number.
const char* kClashYaml = R"(mixed-port: 7890
dns:
  enable: true
proxies:
  - name: "HK 01"
    type: ss
    server: hk.example
    port: 8388
    cipher: aes-128-gcm
    password: pw
  - {name: 剩余流量：12.5 GB, type: ss, server: info.example, port: 1, cipher: none, password: x}
  - name: JP
    type: vmess
    server: jp.example
    port: "443"
    uuid: u
    network: ws
    ws-opts: {path: /ws}
)";

const char* kClashYamlWithGroups = R"(proxies:
  - {name: A, type: trojan, server: a.example, port: 443, password: pw}
proxy-groups:
  - {name: Proxy, type: select, proxies: [A]}
rules:
  - MATCH,Proxy
)";

// Only the trojan outbound becomes a node, but the outbounds list itself counts as strategy.
const char* kSingboxYaml = R"(outbounds:
  - {type: trojan, tag: T, server: t.example, server_port: 443, password: pw}
  - {type: direct, tag: direct}
)";

std::string b64url_nopad(std::string_view s) { return base64_encode(s, Base64Alphabet::url_safe, false); }

// document says whether a parsed document must be returned, and strategy is the expected
// hasStrategy. An empty names list can still go with a recognised format.
struct DetectCase {
  std::string what;
  std::string text;
  std::string format;
  std::vector<std::string> names;
  bool document;
  bool strategy;
};

std::vector<DetectCase> detect_cases() {
  const std::string links = "trojan://pw@a.example:443#A\r\nss://" + b64url_nopad("aes-128-gcm:pw") +
                            "@b.example:8388#B\r\n";
  // links is 72 bytes, so three copies make 216 bytes and 288 base64 characters, which the loop
  // cuts into 15 lines of at most 20.
  const std::string wrapped = base64_encode(links + links + links);
  std::string multi;
  for (std::size_t i = 0; i < wrapped.size(); i += 20) multi += wrapped.substr(i, 20) + "\n";
  // An outbounds list wins over proxies, but an outbounds object does not. A proxy section that
  // yields no node falls through to the link list, whereas an empty proxies list still counts as
  // Clash. Base64 is recognised once the decoded text contains ://, even if no link can be read
  // from it. A list holding only information nodes keeps its format and returns no nodes.
  return {
      {"empty", "", "空内容", {}, false, false},
      {"white space only", " \n\t\u3000\r\n", "空内容", {}, false, false},
      {"sing-box JSON wins over proxies",
       R"({"outbounds":[{"type":"trojan","tag":"T","server":"t.example","server_port":1}],
           "proxies":[{"name":"C","type":"trojan","server":"c.example","port":1}]})",
       "Sing-box JSON", {"T"}, true, true},
      {"outbounds object goes to the Clash reader",
       R"({"outbounds":{},"proxies":[{"name":"C","type":"trojan","server":"c.example","port":1}]})", "Clash JSON",
       {"C"}, true, false},
      {"Clash JSON with rules", R"({"proxies":[],"rules":["MATCH,DIRECT"]})", "Clash JSON", {}, true, true},
      {"JSON without either member", R"({"proxy":[1]})", "未知", {}, false, false},
      {"JSON that is not an object", R"(["trojan://pw@a.example:443"])", "未知", {}, false, false},
      {"Clash YAML", kClashYaml, "Clash YAML", {"HK 01", "JP"}, true, false},
      {"Clash YAML with groups", kClashYamlWithGroups, "Clash YAML", {"A"}, true, true},
      {"rule-providers as a list does not count", "proxies: []\nrule-providers: [a]\n", "Clash YAML", {}, true, false},
      {"rule-providers as a map counts", "proxies: []\nrule-providers: {a: {}}\n", "Clash YAML", {}, true, true},
      {"sing-box YAML", kSingboxYaml, "Sing-box YAML", {"T"}, true, true},
      {"two YAML documents", std::string("proxies:\n  - {name: A, type: trojan, server: a, port: 1}\n---\nx: 1\n"),
       "未知", {}, false, false},
      {"proxy section", "[General]\nloglevel = notify\n[Proxy]\nP = trojan, p.example, 443, password=pw\n[Rule]\nFINAL,DIRECT\n",
       "Surge/QuantumultX/Loon", {"P"}, false, true},
      {"proxy header in capitals only", "[PROXY]\nP = trojan, p.example, 443, password=pw\n", "未知", {}, false, false},
      {"failing proxy section falls through to links",
       "[General]\ntrojan://pw@a.example:443#A\n[Proxy]\nP = wireguard, p.example, 443\n", "URI 列表", {"A"}, false,
       false},
      {"single line of url-safe base64", b64url_nopad(links), "Base64", {"A", "B"}, false, false},
      {"wrapped base64 is not decoded", multi, "未知", {}, false, false},
      {"base64 of text with :// but no link", base64_encode("see https://example.com"), "Base64", {}, false, false},
      {"base64 of text without ://", base64_encode("hello world"), "未知", {}, false, false},
      {"not base64 at all", "@@@@", "未知", {}, false, false},
      {"byte order mark before a link", "\xEF\xBB\xBFtrojan://pw@a.example:443#A", "URI 列表", {"A"}, false, false},
      {"one share link is not decoded", "trojan://pw@a.example:443#A", "URI 列表", {"A"}, false, false},
      {"link list with unreadable lines", "garbage\ntrojan://pw@a.example:443#A\nhttps://x.example\n", "URI 列表", {"A"},
       false, false},
      {"every node is an information node", "trojan://pw@a.example:443#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F%2010G\n"
                                            "trojan://pw@b.example:443#Expire%202030-01-01\n",
       "URI 列表", {}, false, false},
  };
}

TEST(ParseText, RecognisesForms) {
  for (const DetectCase& c : detect_cases()) {
    const ParseResult r = parse_text(c.text, "src");
    EXPECT_EQ(r.format, c.format) << c.what;
    std::vector<std::string> names;
    for (const auto& n : r.nodes) names.push_back(n.name);
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(r.document.has_value(), c.document) << c.what;
    EXPECT_EQ(r.hasStrategy, c.strategy) << c.what;
    // Unknown formats and unreadable lines inside a link list don't produce warnings either.
    EXPECT_TRUE(r.warnings.empty()) << c.what;
    for (const auto& n : r.nodes) EXPECT_EQ(n.source, "src") << c.what;
  }
}

TEST(ParseText, DocumentIsTheWholeValue) {
  const ParseResult r = parse_text(kClashYaml, "s");
  ASSERT_TRUE(r.document);
  const Json& doc = r.document->get();
  EXPECT_EQ(doc["mixed-port"], 7890);
  // All three proxies remain in the document, while the nodes below lack the information node, so
  // JP has index 1.
  EXPECT_EQ(doc["proxies"].size(), 3u);
  ASSERT_EQ(r.nodes.size(), 2u);
  // YAML scalars follow the core schema: a quoted port is text and falls back to 443.
  EXPECT_EQ(r.nodes[1].port, 443);
  EXPECT_EQ(r.nodes[1].network, "ws");
}

TEST(ParseText, InformationNames) {
  // Words match in any case and anywhere in the name, but expressway doesn't count as expiry.
  // Between day or days and left only white space may stand, including Unicode spaces, or nothing
  // at all: dayleft matches, "days - left" does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"剩余流量：10 GB", true},    {"套餐到期：2030-01-01", true}, {"官网 example.com", true},
      {"客服", true},               {"Traffic: 1 TB", true},        {"EXPIRE 2030", true},
      {"expiry", true},             {"Official channel", true},     {"OFFICIAL", true},
      {"30 days left", true},       {"30days left", true},           {"1 day left", true},
      {"5 days\u3000left", true},   {"5 days\u00a0\u2003left", true}, {"renewal", true},
      {"Website", true},            {"remaining", true},             {"香港 01", false},
      {"HK-expressway", false},     {"Tokyo dayleft", true},        {"days - left", false},
      {"", false},
  };
  for (const auto& [name, info] : cases) EXPECT_EQ(is_info_node(name), info) << name;
}

TEST(ParseText, DropInfoNodesKeepsOrder) {
  std::vector<ProxyNode> nodes(4);
  nodes[0].name = "A";
  nodes[1].name = "Expire soon";
  nodes[2].name = "B";
  nodes[3].name = "官方群";
  // Filters the vector in place, so B moves from index 2 to 1.
  drop_info_nodes(nodes);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "A");
  EXPECT_EQ(nodes[1].name, "B");
}

TEST(ParseText, NonEmptyLines) {
  // Only a line feed ends a line. A carriage return is trimmed at the edges, but one in the middle
  // stays, so "a\rb" is a single line. The ideographic space is trimmed too.
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"", {}},
      {"a", {"a"}},
      {" a \r\n\r\n b\n", {"a", "b"}},
      {"a\rb", {"a\rb"}},
      {"\u3000x\u3000\n\t\n", {"x"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(non_empty_lines(text), lines) << text;
}

TEST(ParseText, StrategyTest) {
  // Presence isn't enough, the kind must fit: proxy-groups, rules and outbounds need a list,
  // rule-providers and route an object. Empty ones count, and the top level must be an object.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"proxy-groups":[]})", true}, {R"({"rules":[]})", true},         {R"({"rule-providers":{}})", true},
      {R"({"route":{}})", true},        {R"({"outbounds":[]})", true},     {R"({"rule-providers":[]})", false},
      {R"({"route":[]})", false},       {R"({"proxy-groups":{}})", false}, {R"({"dns":{},"proxies":[]})", false},
      {R"([{"rules":[]}])", false},
  };
  for (const auto& [doc, strategy] : cases) EXPECT_EQ(has_strategy(Json::parse(doc)), strategy) << doc;
}

TEST(ParseText, DeepJsonIsNotReadAsADocument) {
  // The proxies member would make this Clash JSON if it were read; 300 nested lists are too deep,
  // and no later form accepts the text either.
  const std::string deep = R"({"proxies":[],"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  const ParseResult r = parse_text(deep, "s");
  EXPECT_FALSE(r.document.has_value());
  EXPECT_EQ(r.format, "未知");
}

}  // namespace
}  // namespace zephlin::subscription_parser
