/*
 * Feeds whole subscription bodies to parse_text and compares the format label, node names,
 * warnings, kept document and strategy flag with expected values. Inputs range from empty text and
 * share links to base64, proxy sections, and JSON or YAML documents. The helpers is_info_node,
 * non_empty_lines, has_strategy and clash_document_nodes are also called directly, so a wrong rule
 * shows up apart from the full parse. Most tests loop over a local table and stream the case into
 * the failure message. The Chinese labels and warning texts are compared literally, so a change of
 * wording in the parser has to be made here too.
 */
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/subscriptions/subscription_parser/node_fields.hpp"
#include "support/fixed_clock.hpp"
#include "util/text/base64.hpp"
#include "util/text/yaml.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::Json;
using util::text::Base64Alphabet;
using util::text::base64_encode;

// Holds three entries but yields two nodes: the second entry's name marks it as subscription
// information, so it becomes a warning instead. The quoted port of JP and the top-level mixed-port
// are checked again in DocumentIsTheWholeValue.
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

// Unlike kClashYaml this has proxy-groups and rules, which is what turns the strategy flag on.
const char* kClashYamlWithGroups = R"(proxies:
  - {name: A, type: trojan, server: a.example, port: 443, password: pw}
proxy-groups:
  - {name: Proxy, type: select, proxies: [A]}
rules:
  - MATCH,Proxy
)";

// The direct outbound gives neither a node nor a warning, so the cases using this text expect T
// alone.
const char* kSingboxYaml = R"(outbounds:
  - {type: trojan, tag: T, server: t.example, server_port: 443, password: pw}
  - {type: direct, tag: direct}
)";

// The false argument leaves out the padding: "aes-128-gcm:pw" is 14 bytes, which encodes to 19
// characters plus one "=", and only the 19 are returned.
std::string b64url_nopad(std::string_view s) { return base64_encode(s, Base64Alphabet::url_safe, false); }

// One input and everything RecognisesForms checks about its result; the initialisers in
// detect_cases are positional, so the field order must match them.
struct DetectCase {
  std::string what;
  std::string text;
  std::string format;
  // Names of the nodes in result order, after information nodes have been taken out.
  std::vector<std::string> names;
  // Whether the result carries a parsed document: true for the recognised JSON and YAML cases,
  // false for link lists, base64 and proxy sections.
  bool document;
  // Independent of document: the proxy section case has a strategy without a document, and plain
  // Clash YAML has a document without a strategy.
  bool strategy;
  std::size_t warnings;  // entries, lines and information nodes left out; a body nothing recognises has one
};

// Builds the table at run time because some bodies are encoded from the same two links, which
// keeps the expected names A and B tied to one source.
std::vector<DetectCase> detect_cases() {
  const std::string links = "trojan://pw@a.example:443#A\r\nss://" + b64url_nopad("aes-128-gcm:pw") +
                            "@b.example:8388#B\r\n";
  // The two links take 72 bytes, so three copies make 216 bytes and 288 base64 characters, long
  // enough to be split over many lines.
  const std::string wrapped = base64_encode(links + links + links);
  std::string multi;
  // Breaks the 288 characters into 14 lines of 20 and a last one of 8. The same alphabet on a
  // single line would be decoded; spread over lines it must stay unrecognised.
  for (std::size_t i = 0; i < wrapped.size(); i += 20) multi += wrapped.substr(i, 20) + "\n";
  // Order of recognition shows in the mixed cases: an outbounds list beats proxies, while an
  // outbounds object leaves the text to the Clash reader. In the failing proxy section case the
  // text is read again as links, and the three warnings match its three lines that are not links:
  // both headers and the wireguard line. Text that decodes from base64 counts as Base64 once it
  // contains "://", even if no link can be read from it.
  return {
      {"empty", "", "空内容", {}, false, false, 0},
      {"white space only", " \n\t\u3000\r\n", "空内容", {}, false, false, 0},
      {"sing-box JSON wins over proxies",
       R"({"outbounds":[{"type":"trojan","tag":"T","server":"t.example","server_port":1}],
           "proxies":[{"name":"C","type":"trojan","server":"c.example","port":1}]})",
       "Sing-box JSON", {"T"}, true, true, 0},
      {"outbounds object goes to the Clash reader",
       R"({"outbounds":{},"proxies":[{"name":"C","type":"trojan","server":"c.example","port":1}]})", "Clash JSON",
       {"C"}, true, false, 0},
      {"Clash JSON with rules", R"({"proxies":[],"rules":["MATCH,DIRECT"]})", "Clash JSON", {}, true, true, 0},
      {"JSON without either member", R"({"proxy":[1]})", "未知", {}, false, false, 1},
      {"JSON that is not an object", R"(["trojan://pw@a.example:443"])", "未知", {}, false, false, 1},
      {"Clash YAML", kClashYaml, "Clash YAML", {"HK 01", "JP"}, true, false, 1},
      {"Clash YAML with groups", kClashYamlWithGroups, "Clash YAML", {"A"}, true, true, 0},
      {"rule-providers as a list does not count", "proxies: []\nrule-providers: [a]\n", "Clash YAML", {}, true, false, 0},
      {"rule-providers as a map counts", "proxies: []\nrule-providers: {a: {}}\n", "Clash YAML", {}, true, true, 0},
      {"sing-box YAML", kSingboxYaml, "Sing-box YAML", {"T"}, true, true, 0},
      {"two YAML documents", std::string("proxies:\n  - {name: A, type: trojan, server: a, port: 1}\n---\nx: 1\n"),
       "未知", {}, false, false, 1},
      {"proxy section", "[General]\nloglevel = notify\n[Proxy]\nP = trojan, p.example, 443, password=pw\n[Rule]\nFINAL,DIRECT\n",
       "Surge/QuantumultX/Loon", {"P"}, false, true, 0},
      {"proxy header in capitals only", "[PROXY]\nP = trojan, p.example, 443, password=pw\n", "未知", {}, false, false, 1},
      {"failing proxy section falls through to links",
       "[General]\ntrojan://pw@a.example:443#A\n[Proxy]\nP = wireguard, p.example, 443\n", "URI 列表", {"A"}, false,
       false, 3},
      {"single line of url-safe base64", b64url_nopad(links), "Base64", {"A", "B"}, false, false, 0},
      {"wrapped base64 is not decoded", multi, "未知", {}, false, false, 1},
      {"base64 of text with :// but no link", base64_encode("see https://example.com"), "Base64", {}, false, false, 1},
      {"base64 of text without ://", base64_encode("hello world"), "未知", {}, false, false, 1},
      {"not base64 at all", "@@@@", "未知", {}, false, false, 1},
      {"byte order mark before a link", "\xEF\xBB\xBFtrojan://pw@a.example:443#A", "URI 列表", {"A"}, false, false, 0},
      {"one share link is not decoded", "trojan://pw@a.example:443#A", "URI 列表", {"A"}, false, false, 0},
      {"link list with unreadable lines", "garbage\ntrojan://pw@a.example:443#A\nhttps://x.example\n", "URI 列表", {"A"},
       false, false, 2},
      {"every node is an information node", "trojan://pw@a.example:443#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F%2010G\n"
                                            "trojan://pw@b.example:443#Expire%202030-01-01\n",
       "URI 列表", {}, false, false, 2},
  };
}

// Uses EXPECT checks throughout, so one wrong case does not hide the results of those after it.
TEST(ParseText, RecognisesForms) {
  for (const DetectCase& c : detect_cases()) {
    const ParseResult r = parse_text(c.text, "src");
    EXPECT_EQ(r.format, c.format) << c.what;
    std::vector<std::string> names;
    // Collects the names into a vector so that one comparison covers count, order and spelling.
    for (const auto& n : r.nodes) names.push_back(n.name);
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(r.document.has_value(), c.document) << c.what;
    EXPECT_EQ(r.hasStrategy, c.strategy) << c.what;
    EXPECT_EQ(r.warnings.size(), c.warnings) << c.what;
    // The source label given to parse_text must reach the nodes whichever reader produced them.
    for (const auto& n : r.nodes) EXPECT_EQ(n.source, "src") << c.what;
  }
}

// Passing an id generator makes the node ids predictable; the same text is then parsed without it
// to show that the generator does not stay in use.
TEST(ParseText, NodeIdsComeFromTheGivenSource) {
  test::SequenceIds ids;
  const char* text = "trojan://pw@a.example:443#A\nss://YWVzLTEyOC1nY206cHc@b.example:8388#B\n";
  const ParseResult r = parse_text(text, "src", ids);
  ASSERT_EQ(r.nodes.size(), 2u);
  // Ids are drawn in node order, the first link getting 1 and the second 2.
  EXPECT_EQ(r.nodes[0].id, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(r.nodes[1].id, "00000000-0000-4000-8000-000000000002");
  // Outside a parse with a source, ids are random again.
  const ParseResult later = parse_text(text, "src");
  ASSERT_EQ(later.nodes.size(), 2u);
  // rfind with position 0 can match only at the very start, so this says the id does not begin
  // with the prefix the sequence generator uses.
  EXPECT_NE(later.nodes[0].id.rfind("00000000-", 0), 0u);
  // Still two after the second parse, so that parse drew nothing from ids.
  EXPECT_EQ(ids.count, 2);
}

// The document keeps what the node list leaves out: all three proxies entries, the information one
// included, and top-level keys such as mixed-port, which must arrive as a number.
TEST(ParseText, DocumentIsTheWholeValue) {
  const ParseResult r = parse_text(kClashYaml, "s");
  ASSERT_TRUE(r.document);
  const Json& doc = r.document->get();
  EXPECT_EQ(doc["mixed-port"], 7890);
  EXPECT_EQ(doc["proxies"].size(), 3u);
  ASSERT_EQ(r.nodes.size(), 2u);
  // YAML scalars follow the core schema: a quoted port is text and falls back to 443.
  EXPECT_EQ(r.nodes[1].port, 443);
  EXPECT_EQ(r.nodes[1].network, "ws");
}

// Nodes read from a document keep their entry as raw after the parse result, and the document with it,
// is gone: a node list outlives the text it was read from.
TEST(ParseText, RawEntriesOutliveTheResult) {
  // Each text is paired with the raw entry expected on its last node. In the ws case Host is
  // repeated in the added "headers" but the numeric N is not, while ws-opts itself stays
  // unchanged.
  const std::vector<std::pair<std::string, Json>> cases = {
      {kClashYaml, Json::parse(R"({"name":"JP","type":"vmess","server":"jp.example","port":"443","uuid":"u",
                                   "network":"ws","ws-opts":{"path":"/ws"}})")},
      {kSingboxYaml, Json::parse(R"({"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"pw"})")},
      // Read ws headers also stand in the raw entry's "headers".
      {"proxies:\n  - {name: W, type: vmess, server: w.example, port: 443, uuid: u, network: ws,\n"
       "     ws-opts: {path: /ws, headers: {Host: cdn.example, N: 1}}}\n",
       Json::parse(R"({"name":"W","type":"vmess","server":"w.example","port":443,"uuid":"u","network":"ws",
                       "ws-opts":{"path":"/ws","headers":{"Host":"cdn.example","N":1}},"headers":{"Host":"cdn.example"}})")},
      {R"({"outbounds":[{"type":"socks","tag":"S","server":"s.example","server_port":1,"x":[{"y":1}]}]})",
       Json::parse(R"({"type":"socks","tag":"S","server":"s.example","server_port":1,"x":[{"y":1}]})")},
  };
  for (const auto& [text, entry] : cases) {
    // Declared outside the inner block so that the nodes survive it; the ParseResult is destroyed
    // at the closing brace before raw is read.
    std::vector<ProxyNode> kept;
    {
      ParseResult r = parse_text(text, "s");
      ASSERT_TRUE(r.document) << text;
      // Copies the nodes, so raw has to share or own its data. A reference into the result's
      // document would dangle by the time the entry is compared.
      kept = r.nodes;
    }
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(kept.empty()) << text;
    ASSERT_TRUE(kept.back().raw) << text;
    EXPECT_EQ(kept.back().raw->get(), entry) << text;
  }
}

TEST(ParseText, InformationNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"剩余流量：10 GB", true},    {"套餐到期：2030-01-01", true}, {"官网 example.com", true},
      {"客服", true},               {"Traffic: 1 TB", true},        {"EXPIRE 2030", true},
      {"expiry", true},             {"Official channel", true},     {"OFFICIAL", true},
      {"30 days left", true},       {"30days left", true},           {"1 day left", true},
      {"5 days\u3000left", true},   {"5 days\u00a0\u2003left", true}, {"renewal", true},
      {"Website", true},            {"remaining", true},             {"香港 01", false},
      {"HK-expressway", false},     {"Tokyo dayleft", true},        {"days - left", false},
      {"", false},                  {"Premium US 01", false},        {"xTrAfFiCx", true},
      {"left 3 GB", false},         {"30 day\u017f left", true},   {"Ren\u0435w", false},
      {"US 01 \u0280enew", false}, {"TW Renew 01", true},          {"香港 高速 IPLC", false},
      {"剩余 流量", false},          {"日本 东京 到期时间：2030", true}, {"台湾 ⚡ 工单", true},
      {"web\u017Fite", true},       {"\xff left", false},
  };
  for (const auto& [name, info] : cases) EXPECT_EQ(is_info_node(name), info) << name;
}

// Information entries stand between and after the real ones, so both the surviving nodes and the
// warnings have to keep the order of the document.
TEST(ParseText, DropInfoNodesKeepsOrder) {
  const ParseResult r = parse_text(R"({"proxies":[
    {"name":"A","type":"trojan","server":"a.example","port":1},
    {"name":"Expire soon","type":"trojan","server":"i.example","port":1},
    {"name":"B","type":"trojan","server":"b.example","port":1},
    {"name":"官方群","type":"trojan","server":"i.example","port":2}]})", "s");
  ASSERT_EQ(r.nodes.size(), 2u);
  EXPECT_EQ(r.nodes[0].name, "A");
  EXPECT_EQ(r.nodes[1].name, "B");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"\"Expire soon\" 是订阅信息，未作为节点导入",
                                                  "\"官方群\" 是订阅信息，未作为节点导入"}));
}

// Only a line feed ends a line: "a\rb" stays whole, while the carriage return before a line feed
// is trimmed with the other outer white space, U+3000 included. Lines left empty by trimming are
// dropped. The results are string views, so the text has to outlive them, as the strings in cases
// do here.
TEST(ParseText, NonEmptyLines) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"", {}},
      {"a", {"a"}},
      {" a \r\n\r\n b\n", {"a", "b"}},
      {"a\rb", {"a\rb"}},
      {"\u3000x\u3000\n\t\n", {"x"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(non_empty_lines(text), lines) << text;
}

// The type of a member decides, not its content: empty values count. proxy-groups is accepted as a
// list but not as a map, while rule-providers and route are accepted as maps but not as lists. dns
// and proxies alone do not count, and a top-level array has no members to look at.
TEST(ParseText, StrategyTest) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"proxy-groups":[]})", true}, {R"({"rules":[]})", true},         {R"({"rule-providers":{}})", true},
      {R"({"route":{}})", true},        {R"({"outbounds":[]})", true},     {R"({"rule-providers":[]})", false},
      {R"({"route":[]})", false},       {R"({"proxy-groups":{}})", false}, {R"({"dns":{},"proxies":[]})", false},
      {R"([{"rules":[]}])", false},
  };
  for (const auto& [doc, strategy] : cases) EXPECT_EQ(has_strategy(Json::parse(doc)), strategy) << doc;
}

// An entry as deep as a readable document allows still fits the node list: its node is kept.
TEST(ParseText, DocumentEntriesAtTheLimitAreKept) {
  // Puts the given number of nested arrays under "x" of a single entry. The root object, the
  // outbounds list and the entry add three levels, so 124 makes a total depth of 127 and 125 makes
  // 128.
  auto doc = [](int levels) {
    return R"({"outbounds":[{"type":"socks","tag":"D","server":"d","server_port":1,"x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]}";
  };
  // Depth 127 is read, and its node is kept without a warning.
  const ParseResult kept = parse_text(doc(124), "s");
  EXPECT_EQ(kept.format, "Sing-box JSON");
  ASSERT_EQ(kept.nodes.size(), 1u);
  EXPECT_TRUE(kept.warnings.empty());
  // One level more, 128, and the whole JSON text is refused as a document, not just the deep
  // entry.
  const ParseResult refused = parse_text(doc(125), "s");
  EXPECT_FALSE(refused.document.has_value());
  EXPECT_TRUE(refused.nodes.empty());
}

// The proxies member would otherwise make this Clash JSON; nesting far beyond the limit must end
// in the unknown label and a normal return.
TEST(ParseText, DeepJsonIsNotReadAsADocument) {
  const std::string deep = R"({"proxies":[],"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  const ParseResult r = parse_text(deep, "s");
  EXPECT_FALSE(r.document.has_value());
  EXPECT_EQ(r.format, "未知");
}

}  // namespace
}  // namespace zephlin::subscription_parser

namespace zephlin::subscription_parser {
namespace {

// Every entry left out is named once, with its reason, and no warning repeats a credential.
// A Clash YAML document is read from its YAML tree without building its JSON form first; what comes out
// must be what reading that JSON form gives: the same nodes (raws included, to the number types),
// warnings, document and strategy flag.
TEST(ParseText, ClashYamlFromTheTreeAsFromJson) {
  // Covers spellings where reading the tree directly could differ from reading JSON: anchors
  // shared by several entries, quoted, folded and tagged scalars, 0x1BB (443 in hexadecimal), and
  // numbers beyond 32 and 64 bits. Entries without a usable type, server or port are mixed in so
  // that the skipping and its warnings are compared as well.
  const std::string text = R"(port: 7890
base: &base {type: vmess, server: base.example, port: 8443, uuid: u-1, tls: true}
opts: &opts
  path: /shared
  headers: {Host: shared.example, X-N: 5, X-List: [a]}
proxies:
  - name: "HK 01"
    type: ss
    server: hk.example
    port: 8388
    cipher: aes-128-gcm
    password: 'it''s'
  - {name: 'JP ws', type: VMess, server: jp.example, port: "443", uuid: u, network: ws, ws-opts: *opts}
  - <<: *base
    name: merged
  - *base
  - name: >-
      folded
      name
    type: trojan
    server: "tr.example"
    port: 0x1BB
    password: !!str 123
    sni: ""
    servername: tr-sni.example
    h2-opts: {host: [h1.example, "", h2.example], path: /h2}
    udp: true
  - name: reality
    type: vless
    server: r.example
    port: 443
    uuid: u-2
    flow: xtls-rprx-vision
    client-fingerprint: chrome
    reality-opts: {public-key: pk, short_id: "0a"}
    grpc-opts: {grpc-name: svc}
    extra: {deep: [[1, -2, 2.5, ~, .inf, 18446744073709551616]]}
  - name: hy
    type: hysteria
    server: hy.example
    port: 443
    auth_str: secret
    up: "30 Mbps"
    down: 4294967296
    obfs: obfs-pw
    ports: "1000-2000,3000"
  - name: hy2
    type: hy2
    server: hy2.example
    port: '8443'
    password: pw
    up: fast
    ports: "bad"
    obfs: salamander
    obfs-password: op
  - {name: socks, type: socks5, server: s.example, port: 1080, username: user, password: pw}
  - {name: no-type, server: x.example}
  - {name: odd-type, type: [x], server: x.example}
  - {name: no-server, type: ss, port: 1}
  - {name: bad-port, type: ss, server: p.example, port: 70000}
  - {name: bool-port, type: ss, server: p.example, port: true}
  - plain text entry
  - {type: http, server: h.example, port: 8080, username: u}
proxy-groups:
  - {name: G, type: select, proxies: [HK 01]}
)";
  // Two generators, each starting from 1, so both readings hand out the same ids in the same
  // order. With a shared one the second list would carry on counting where the first stopped.
  test::SequenceIds tree_ids, json_ids;
  const ParseResult r = parse_text(text, "src", tree_ids);

  // The reference reading: the YAML is first turned into a Json value, which the entry reader then
  // walks.
  const auto doc = util::text::parse_yaml(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const util::JsonValue document(std::make_shared<const Json>(*doc));
  std::vector<std::string> warnings;
  // get_ref yields the array inside doc without copying it, so doc has to stay alive through this
  // call; the shared document made above is a separate copy.
  const std::vector<ProxyNode> nodes = clash_document_nodes(
      document, (*doc)["proxies"].get_ref<const Json::array_t&>(), Origin("src", json_ids), &warnings);

  EXPECT_EQ(r.format, kFormatClashYaml);
  EXPECT_EQ(r.warnings, warnings);
  EXPECT_EQ(r.hasStrategy, has_strategy(*doc));
  ASSERT_TRUE(r.document);
  // Compares the dumped text because Json equality treats 1 and 1.0 as equal, while their dumps
  // differ and so reveal a change of number type.
  EXPECT_EQ(r.document->get().dump(), doc->dump());
  // Stops on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(r.nodes.size(), nodes.size());
  // A fixed count as well, since two readings that wrongly dropped the same entry would still
  // agree with each other.
  EXPECT_EQ(r.nodes.size(), 9u);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(r.nodes[i], nodes[i]) << "node " << i << " " << nodes[i].name;
    ASSERT_TRUE(r.nodes[i].raw);
    EXPECT_EQ(r.nodes[i].raw->get().dump(), nodes[i].raw->get().dump()) << "node " << i;
  }
}

// Compares warnings as whole lists, so text, order and number must all match, with nothing extra.
TEST(ParseText, SkippedEntriesAreNamed) {
  // A body with the node count and the exact warnings it must give; a case that omits format
  // leaves that check out.
  struct Case {
    std::string what;
    std::string text;
    std::size_t nodes;
    std::vector<std::string> warnings;
    std::string_view format = {};  // checked when given
  };
  const std::string ss_ok = "ss://" + base64_encode("aes-128-gcm:pw") + "@b.example:8388#B";
  const std::vector<Case> cases = {
      {"link list",
       "trojan://secret1@a.example:443#A\n"
       "ssr://c2VjcmV0Mg#R\n"
       "vmess://%%%%\n"
       "not a link\n"
       "trojan://secret3@a.example:99999#Far\n" +
           ss_ok + "\n"
                   "hysteria2://secret4@a.example:1-x\n",
       2,
       {"第 2 条 ssr 链接 \"R\"：不支持的链接类型 \"ssr\"，已跳过", "第 3 条 vmess 链接：vmess 内容不是 base64 文本，已跳过",
        "第 4 条内容：不是分享链接，已跳过", "第 5 条 trojan 链接 \"Far\"：不是有效的链接，已跳过",
        "第 7 条 hysteria2 链接：端口 \"1-x\" 无效，已跳过"}},
      {"base64 list names every line", base64_encode("trojan://pw@a.example:443#A\njunk\n"), 1,
       {"第 2 条内容：不是分享链接，已跳过"}},
      // Information nodes count as read links: the other lines are named, then the information nodes.
      {"link list with an information node",
       "trojan://pw@a.example:443#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F\njunk\ntrojan://pw@b.example:443#B\n", 1,
       {"第 2 条内容：不是分享链接，已跳过", "\"剩余流量\" 是订阅信息，未作为节点导入"}, kFormatUriList},
      {"link list of information nodes only", "trojan://pw@a.example:443#Traffic%201GB\njunk\n", 0,
       {"第 2 条内容：不是分享链接，已跳过", "\"Traffic 1GB\" 是订阅信息，未作为节点导入"}, kFormatUriList},
      {"Clash document", R"(proxies:
  - {name: A, type: trojan, server: a.example, port: 443, password: secret1}
  - {name: R, type: ssr, server: r.example, port: 443, cipher: none, password: secret2, obfs: plain, protocol: origin}
  - {name: S, type: snell, server: s.example, port: 443, psk: secret3}
  - {name: M, type: mieru, server: m.example, port: 2999, username: u, password: secret4}
  - {name: P, type: trojan, server: p.example, port: 'https', password: secret5}
  - {type: vless, port: 443, uuid: secret6}
  - just text
  - {name: "剩余流量：10 GB", type: trojan, server: i.example, port: 1, password: x}
)",
       1,
       {"proxies 第 2 项 \"R\"：不支持的类型 \"ssr\"，已跳过", "proxies 第 3 项 \"S\"：不支持的类型 \"snell\"，已跳过",
        "proxies 第 4 项 \"M\"：不支持的类型 \"mieru\"，已跳过", "proxies 第 5 项 \"P\"：端口 \"https\" 无效，已跳过",
        "proxies 第 6 项：缺少服务器地址，已跳过", "proxies 第 7 项：不是节点条目，已跳过",
        "\"剩余流量：10 GB\" 是订阅信息，未作为节点导入"}},
      {"sing-box document", R"({"outbounds":[
          {"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"secret1"},
          {"type":"direct","tag":"direct"},{"type":"selector","tag":"select","outbounds":["T"]},
          {"type":"anytls","tag":"any","server":"a.example","server_port":443,"password":"secret2"},
          {"type":"ssh","tag":"ssh","server":"s.example","password":"secret3"}],
        "endpoints":[{"type":"wireguard","tag":"wg","private_key":"secret4","peers":[]},
                     {"type":"tailscale","tag":"ts","auth_key":"secret5"}]})",
       3,
       {"endpoints 第 1 项 \"wg\"：缺少服务器地址，已跳过",
        "endpoints 第 2 项 \"ts\"：endpoint 不作为节点导入（tailscale），已跳过"}},
      {"proxy section", "[Proxy]\nA = trojan, a.example, 443, password=secret1\nB = snell, b.example, 443, psk=secret2\n"
                        "C = trojan, c.example, x443\nD = trojan\nssr://c2VjcmV0Mg\n",
       1,
       {"[Proxy] 第 3 行 \"B\"：不支持的类型 \"snell\"，已跳过", "[Proxy] 第 4 行 \"C\"：端口 \"x443\" 无效，已跳过",
        "[Proxy] 第 5 行 \"D\"：不是“名称 = 类型, 服务器, 端口”的形式，已跳过",
        "[Proxy] 第 6 行：不支持的链接类型 \"ssr\"，已跳过"}},
      {"proxy section that gives nothing explains the empty result",
       "[Proxy]\nW = wireguard, w.example, 51820, private-key=secret1\n", 0,
       {"[Proxy] 第 2 行 \"W\"：不支持的类型 \"wireguard\"，已跳过"}},
  };
  for (const Case& c : cases) {
    const ParseResult r = parse_text(c.text, "src");
    EXPECT_EQ(r.nodes.size(), c.nodes) << c.what;
    EXPECT_EQ(r.warnings, c.warnings) << c.what;
    if (!c.format.empty()) { EXPECT_EQ(r.format, c.format) << c.what; }
    // The inputs carry these strings as passwords, keys or link payloads. A warning may quote a
    // name, type or port, but finding one of these in it fails the test.
    for (const std::string& w : r.warnings)
      for (const char* secret : {"secret1", "secret2", "secret3", "secret4", "secret5", "secret6", "c2VjcmV0Mg"})
        EXPECT_EQ(w.find(secret), std::string::npos) << c.what << ": " << w;
  }
}

}  // namespace
}  // namespace zephlin::subscription_parser

namespace zephlin::subscription_parser {
namespace {

// One entry that cannot be read costs that entry only, with a warning naming it; the rest are kept.
TEST(ParseText, OneBadEntryIsSkippedAlone) {
  const std::string good1 = "socks5://1.2.3.4:1080#A", good2 = "socks5://5.6.7.8:1080#B";
  // The bytes FF and FE never occur in valid UTF-8, so the middle line cannot be text. Encoding
  // the body as base64 brings them to the parser only after decoding, between two good links.
  const std::string body = good1 + "\n\xff\xfe not text\n" + good2 + "\n";
  const ParseResult b64 = parse_text(util::text::base64_encode(body), "s");
  EXPECT_EQ(b64.format, "Base64");
  ASSERT_EQ(b64.nodes.size(), 2u);
  EXPECT_EQ(b64.nodes[0].name, "A");
  EXPECT_EQ(b64.nodes[1].name, "B");
  // Guards the index into warnings below; one bad line must give exactly one warning.
  ASSERT_EQ(b64.warnings.size(), 1u);
  EXPECT_NE(b64.warnings[0].find("第 2 条"), std::string::npos) << b64.warnings[0];
  EXPECT_NE(b64.warnings[0].find("UTF-8"), std::string::npos) << b64.warnings[0];

  // With the root map, the proxies list and the entry, 125 levels come to 128, the depth at which
  // the JSON text in DocumentEntriesAtTheLimitAreKept is refused whole. In YAML only the deep
  // entry may be lost; 200 checks the same well past that depth.
  for (int levels : {125, 200}) {
    // Adds the level count to failure messages, since both rounds run the same checks.
    SCOPED_TRACE(levels);
    const std::string yaml = "proxies:\n"
                             "  - {name: A, type: socks5, server: 1.2.3.4, port: 1080}\n"
                             "  - {name: Deep, type: socks5, server: 1.2.3.5, port: 1080, x: " +
                             std::string(levels, '[') + std::string(levels, ']') +
                             "}\n"
                             "  - {name: B, type: socks5, server: 1.2.3.6, port: 1080}\n";
    const ParseResult clash = parse_text(yaml, "s");
    EXPECT_EQ(clash.format, "Clash YAML");
    ASSERT_EQ(clash.nodes.size(), 2u);
    EXPECT_EQ(clash.nodes[0].name, "A");
    EXPECT_EQ(clash.nodes[1].name, "B");
    // Only the first warning is examined, and further ones are allowed; it has to name the skipped
    // entry.
    ASSERT_FALSE(clash.warnings.empty());
    EXPECT_NE(clash.warnings[0].find("Deep"), std::string::npos) << clash.warnings[0];
  }
}

// A plain http address gets a warning of its own kind, and the link after it is still read.
TEST(ParseText, AWebAddressInALinkListIsSkippedWithAWarning) {
  const ParseResult r = parse_text("http://example.com/sub\nsocks5://1.2.3.4:1080#A\n", "s");
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].name, "A");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("网页地址"), std::string::npos) << r.warnings[0];
}

// Unlike an empty body, which gives no warning, text that no reader accepts must explain the empty
// node list with one.
TEST(ParseText, ABodyNothingRecognisesSaysSo) {
  const ParseResult r = parse_text("hello there, this is no subscription", "s");
  EXPECT_EQ(r.format, "未知");
  EXPECT_TRUE(r.nodes.empty());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("未能识别"), std::string::npos);
}

}  // namespace
}  // namespace zephlin::subscription_parser
