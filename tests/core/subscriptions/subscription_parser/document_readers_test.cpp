/*
 * Checks how Clash proxies and sing-box outbounds become ProxyNode values, always through the
 * public parse_text, so format detection is exercised along with the entry readers. JSON entries
 * are wrapped by read_list into a one-key document, while the YAML cases build their document as
 * text. Table rows pair an entry with the node members expected from it, and an empty expectation
 * means the entry must yield no node. Where a skipped or partly read entry should be reported, the
 * tests look at the warnings of the ParseResult as well as its nodes.
 */
#include "core/subscriptions/subscription_parser/document_readers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/subscriptions/subscription_parser/node_expect.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::Json;

// A list read as the subscription reader reads a document holding it: a Clash document's "proxies", a
// sing-box document's "outbounds".
ParseResult read_list(std::string_view key, const std::vector<Json>& list, std::string_view source) {
  // The document has this one member, so its key is what tells a Clash list from a sing-box list.
  // An empty vector becomes an empty array, not a missing key.
  Json doc = Json::object();
  doc[std::string(key)] = list;
  // Going through text means the reader sees entries parsed afresh from the dump, as it would with
  // a downloaded document, and not the Json objects built by the test.
  return parse_text(util::dump_compact(doc), source);
}
std::vector<ProxyNode> clash_nodes(const std::vector<Json>& proxies, std::string_view source = "s") {
  // Only the nodes survive here, the warnings are dropped. A test that counts warnings has to call
  // read_list or parse_text itself.
  return read_list("proxies", proxies, source).nodes;
}
std::vector<ProxyNode> outbound_nodes(const std::vector<Json>& outbounds, std::string_view source = "s") {
  return read_list("outbounds", outbounds, source).nodes;
}

struct EntryCase {
  std::string what;
  std::string entry;     // JSON of one array element
  std::string expected;  // JSON of the node's members; empty: skipped
};

// Reader is clash_nodes or outbound_nodes, passed as a function. Default arguments are lost on
// that way, so a reader must be callable with both the list and the source.
template <class Reader>
void run_cases(const std::vector<EntryCase>& cases, Reader reader) {
  for (const EntryCase& c : cases) {
    // The braces make a list of exactly one element, even when the entry is itself an array: the
    // row ["trojan"] is tested as one array-valued element, not as a list holding a text.
    const std::vector<Json> list{Json::parse(c.entry)};
    const std::vector<ProxyNode> nodes = reader(list, "clash-sub");
    if (c.expected.empty()) {
      EXPECT_TRUE(nodes.empty()) << c.what;
      // A skipped entry leaves no nodes[0], so the checks below must not be reached.
      continue;
    }
    // ASSERT_EQ returns from this helper on failure. That keeps nodes[0] from being read out of an
    // empty vector, but it also means the rows after the failing one are not run.
    ASSERT_EQ(nodes.size(), 1u) << c.what;
    test::expect_node(nodes[0], c.expected, c.what);
    // The source is the label handed to the reader above, not something taken from the entry, so
    // it is checked apart from the expected members. The same label serves the sing-box table too.
    EXPECT_EQ(nodes[0].source, "clash-sub") << c.what;
  }
}

TEST(ClashProxies, TypeAliases) {
  // Left is the type as written, right the type stored in the node; an empty right side means no
  // node. Case does not matter, and short forms are folded into one name: "HY2" becomes
  // "hysteria2", "hy1" becomes "hysteria" and "socks5" becomes "socks". Code that compares node
  // types therefore needs just the long lower-case form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ss", "shadowsocks"}, {"SS", "shadowsocks"},   {"Shadowsocks", "shadowsocks"}, {"vmess", "vmess"},
      {"VLESS", "vless"},    {"trojan", "trojan"},    {"hysteria", "hysteria"},       {"hy1", "hysteria"},
      {"hysteria2", "hysteria2"}, {"HY2", "hysteria2"}, {"tuic", "tuic"},             {"naive", "naive"},
      {"socks", "socks"},    {"http", "http"},        {"shadowtls", "shadowtls"},     {"wireguard", "wireguard"},
      {"socks5", "socks"},   {"direct", ""},          {"ssr", ""},                    {"", ""},
  };
  for (const auto& [written, type] : cases) {
    // Server and port are valid in this entry, so when no node comes out, the type is the cause.
    const std::vector<Json> list{Json{{"type", written}, {"server", "h.example"}, {"port", 1}}};
    const auto nodes = clash_nodes(list);
    if (type.empty()) {
      EXPECT_TRUE(nodes.empty()) << written;
    } else {
      // A failure here ends the whole test, which protects the access to nodes[0] on the next
      // line.
      ASSERT_EQ(nodes.size(), 1u) << written;
      EXPECT_EQ(nodes[0].type, type) << written;
    }
  }
}

// The rows fix three kinds of rule: which key feeds which member, what happens to a value of the
// wrong kind, and what makes an entry unusable. A wrong kind in an optional member drops just that
// member, as with "tls":"true", while a bad server, port or type drops the entry. A missing or
// unusable name is replaced by server and port, for example "h:7".
TEST(ClashProxies, FieldMapping) {
  // Among alternative keys the first one present decides, even with an unusable value:
  // "servername":5 hides "sni", and a null "obfs-password" hides "obfs_password". A path key in
  // ws-opts sets the network to ws unless a network text is given, even an empty one; headers
  // alone do not. The port 65979 is 65536 + 443, so a reader that cut it to 16 bits would wrongly
  // accept it as 443. For bandwidth the limit is 4294967295, the largest unsigned 32-bit number,
  // and one more leaves the member out.
  run_cases(
      {
          {"shadowsocks", R"({"name":"A","type":"ss","server":"h.example","port":8388,"cipher":"aes-128-gcm","password":"pw"})",
           R"({"name":"A","type":"shadowsocks","server":"h.example","port":8388,"method":"aes-128-gcm","password":"pw"})"},
          {"vless reality over grpc",
           R"({"name":"R","type":"vless","server":"h.example","port":443,"uuid":"u","flow":"xtls-rprx-vision","tls":true,
               "servername":"s.example","client-fingerprint":"chrome","network":"grpc",
               "grpc-opts":{"grpc-name":"svc"},"reality-opts":{"public-key":"PK","short-id":"ab"}})",
           R"({"name":"R","type":"vless","server":"h.example","port":443,"uuid":"u","flow":"xtls-rprx-vision","tls":true,
               "sni":"s.example","fingerprint":"chrome","network":"grpc","serviceName":"svc",
               "reality":{"publicKey":"PK","shortId":"ab"}})"},
          {"reality alternative keys", R"({"type":"vless","server":"h","port":1,"reality-opts":{"public_key":"P","short-id":"S","spider_x":"/x"}})",
           R"({"name":"h:1","type":"vless","server":"h","port":1,"reality":{"publicKey":"P","shortId":"S","spiderX":"/x"}})"},
          {"empty reality-opts", R"({"type":"vless","server":"h","port":1,"reality-opts":{}})",
           R"({"name":"h:1","type":"vless","server":"h","port":1,"reality":{}})"},
          {"reality-opts not an object", R"({"type":"vless","server":"h","port":1,"reality-opts":"x"})",
           R"({"name":"h:1","type":"vless","server":"h","port":1})"},
          {"port as text", R"({"type":"trojan","server":"h","port":"8443"})",
           R"({"name":"h:8443","type":"trojan","server":"h","port":8443})"},
          {"negative port skips", R"({"type":"trojan","server":"h","port":-1})", ""},
          {"empty name falls back", R"({"name":"","type":"trojan","server":"h","port":7})",
           R"({"name":"h:7","type":"trojan","server":"h","port":7})"},
          {"name of another kind", R"({"name":5,"type":"trojan","server":"h","port":7})",
           R"({"name":"h:7","type":"trojan","server":"h","port":7})"},
          {"network kept beside ws-opts", R"({"type":"vmess","server":"h","port":1,"network":"grpc",
               "ws-opts":{"path":"/w","headers":{"Host":"cdn.example"}}})",
           R"({"name":"h:1","type":"vmess","server":"h","port":1,"network":"grpc","path":"/w","headers":{"Host":"cdn.example"}})"},
          {"ws-opts path implies ws", R"({"type":"vmess","server":"h","port":1,"ws-opts":{"path":5}})",
           R"({"name":"h:1","type":"vmess","server":"h","port":1,"network":"ws"})"},
          {"empty network text is kept", R"({"type":"vmess","server":"h","port":1,"network":"","ws-opts":{"path":"/p"}})",
           R"({"name":"h:1","type":"vmess","server":"h","port":1,"network":"","path":"/p"})"},
          {"headers only: no network, raw gains headers",
           R"({"type":"vmess","server":"h","port":1,"headers":"old","ws-opts":{"headers":{"Host":"a","N":1}}})",
           R"({"name":"h:1","type":"vmess","server":"h","port":1,"headers":{"Host":"a"},
               "raw":{"type":"vmess","server":"h","port":1,"headers":{"Host":"a"},"ws-opts":{"headers":{"Host":"a","N":1}}}})"},
          {"top-level path when ws-opts path is not text", R"({"type":"vmess","server":"h","port":1,"path":"/top","ws-opts":{"path":1}})",
           R"({"name":"h:1","type":"vmess","server":"h","port":1,"network":"ws","path":"/top"})"},
          {"first present sni key decides", R"({"type":"trojan","server":"h","port":1,"servername":5,"sni":"s"})",
           R"({"name":"h:1","type":"trojan","server":"h","port":1})"},
          {"sni alone", R"({"type":"trojan","server":"h","port":1,"sni":"s","peer":"p"})",
           R"({"name":"h:1","type":"trojan","server":"h","port":1,"sni":"s"})"},
          {"tls of another kind", R"({"type":"trojan","server":"h","port":1,"tls":"true","reality-opts":{}})",
           R"({"name":"h:1","type":"trojan","server":"h","port":1,"reality":{}})"},
          {"grpc-opts without grpc-name", R"({"type":"vless","server":"h","port":1,"grpc-opts":{"service-name":"x"}})",
           R"({"name":"h:1","type":"vless","server":"h","port":1})"},
          {"hysteria2 bandwidth", R"({"type":"hysteria2","server":"h","port":1,"up":"100 Mbps","down":50,"obfs":"salamander",
               "obfs-password":null,"obfs_password":"op"})",
           R"({"name":"h:1","type":"hysteria2","server":"h","port":1,"hysteria":{"upMbps":100,"downMbps":50,"obfs":"salamander"}})"},
          {"hysteria without members", R"({"type":"hy1","server":"h","port":1})",
           R"({"name":"h:1","type":"hysteria","server":"h","port":1,"hysteria":{}})"},
          {"bandwidth above 32 bits is refused", R"({"type":"hysteria","server":"h","port":1,"up":4294967296,"down":4294967295})",
           R"({"name":"h:1","type":"hysteria","server":"h","port":1,"hysteria":{"downMbps":4294967295}})"},
          {"other types get no hysteria", R"({"type":"tuic","server":"h","port":1,"up":10,"uuid":"u","password":"p"})",
           R"({"name":"h:1","type":"tuic","server":"h","port":1,"uuid":"u","password":"p"})"},
          {"texts are kept as written", R"({"type":"socks","server":" H ","port":1,"password":""})",
           R"({"name":" H :1","type":"socks","server":" H ","port":1,"password":""})"},
          {"port above 65535 skips", R"({"type":"trojan","server":"h","port":65979})", ""},
          {"port zero skips", R"({"type":"trojan","server":"h","port":0})", ""},
          {"no server skips", R"({"type":"trojan","port":1})", ""},
          {"empty server skips", R"({"type":"trojan","server":"","port":1})", ""},
          {"server of another kind skips", R"({"type":"trojan","server":1,"port":1})", ""},
          {"type of another kind", R"({"type":1,"server":"h","port":1})", ""},
          {"not an object", R"("ss://x")", ""},
      },
      clash_nodes);
}

TEST(ClashProxies, RawIsTheEntryAndOrderIsKept) {
  // Two usable entries surround a bare number and a type that is not read, so the test shows that
  // a skipped element neither stops the reading nor disturbs what follows it.
  const std::vector<Json> list = {Json::parse(R"({"type":"trojan","server":"a","port":1,"skip-cert-verify":true})"), 5,
                                  Json::parse(R"({"type":"direct"})"),
                                  Json::parse(R"({"type":"trojan","server":"b","port":2})")};
  const auto nodes = clash_nodes(list);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].server, "a");
  EXPECT_EQ(nodes[1].server, "b");
  // The raw value keeps keys that have no member of their own in the node, here
  // "skip-cert-verify". The comparison is by value, so it holds although the entry went through
  // text in between.
  EXPECT_EQ(nodes[0].raw->get(), list[0]);
  // Entries that differ in server and port must not share an id.
  EXPECT_NE(nodes[0].id, nodes[1].id);
  // An empty list is valid input and simply gives no nodes.
  EXPECT_TRUE(clash_nodes({}).empty());
}

// Entries as the Clash configuration reference writes them, read from a YAML document (whose scalars are
// weakly typed: a quoted number is a text).
struct YamlCase {
  std::string what;
  // The text is appended directly below the "proxies:" line, so it has to bring its own two-space
  // indentation and final line break.
  std::string yaml;      // one list item under "proxies:"
  std::string expected;  // JSON of the node's members; empty: skipped
  // Rows that leave this out expect no warning, so an unexpected one fails the row even when the
  // node is right.
  std::size_t warnings = 0;
};

void run_yaml_cases(const std::vector<YamlCase>& cases) {
  for (const YamlCase& c : cases) {
    // The YAML text goes to parse_text directly, not through read_list, because a JSON dump would
    // lose the distinction between quoted and plain scalars as YAML writes them.
    const ParseResult r = parse_text("proxies:\n" + c.yaml, "s");
    // The format is settled first, because a row that expects no node would otherwise also be
    // satisfied by a text that was not recognised as Clash YAML at all.
    ASSERT_EQ(r.format, kFormatClashYaml) << c.what;
    const std::vector<std::string>& warnings = r.warnings;
    const std::vector<ProxyNode>& nodes = r.nodes;
    // The first warning is added to the failure message to show why an entry was refused. The
    // emptiness test is needed because the message may also be built when a warning was expected
    // and none came.
    EXPECT_EQ(warnings.size(), c.warnings) << c.what << (warnings.empty() ? "" : ": " + warnings[0]);
    if (c.expected.empty()) {
      EXPECT_TRUE(nodes.empty()) << c.what;
      continue;
    }
    // As in run_cases, a wrong count leaves the helper at once, and the remaining rows of the
    // table stay untested.
    ASSERT_EQ(nodes.size(), 1u) << c.what;
    test::expect_node(nodes[0], c.expected, c.what);
  }
}

// These rows add what the JSON table above does not cover: the warnings, the 443 used when the
// port is missing, and keys that differ between protocol versions. An entry refused for its port
// or type gives no node and one warning. An unreadable bandwidth also gives one warning, but the
// node stays, with an empty hysteria object.
TEST(ClashProxies, DocumentedForms) {
  // Bandwidth ends up in whole Mbps: "1 Gbps" is 1000, a bare '30' is 30, and 500 Kbps, half a
  // Mbps, becomes 1 and not 0. A ports list is split at the commas and written as ranges, so
  // 1000,2000-3000,5000 gives "1000:1000", "2000:3000" and "5000:5000". One h2 host becomes a
  // text, two become an array. For hysteria, obfs is the password itself; for hysteria2 it names
  // the method and obfs-password holds the password. An empty servername counts as absent, unlike
  // one of the wrong kind.
  run_yaml_cases({
      // Numbers written as texts, and numbers that are not ports.
      {"port as a quoted number", R"(  - name: "ss1"
    type: ss
    server: server
    port: '30807'
    cipher: aes-128-gcm
    password: "password"
    udp: true
)",
       R"({"name":"ss1","type":"shadowsocks","server":"server","port":30807,"method":"aes-128-gcm","password":"password"})"},
      {"port that is no number", "  - {name: a, type: ss, server: s, port: 'abc', cipher: none, password: p}\n", "", 1},
      {"port above 65535", "  - {name: a, type: trojan, server: s, port: '70000', password: p}\n", "", 1},
      {"port as a float", "  - {name: a, type: trojan, server: s, port: 443.5, password: p}\n", "", 1},
      {"missing port keeps the default", "  - {name: a, type: trojan, server: s, password: p}\n",
       R"({"name":"a","type":"trojan","server":"s","port":443,"password":"p"})"},
      // Transports.
      {"grpc-service-name", R"(  - name: "vless-grpc"
    type: vless
    server: server
    port: 443
    uuid: uuid
    network: grpc
    tls: true
    udp: true
    servername: example.com
    client-fingerprint: chrome
    grpc-opts:
      grpc-service-name: "grpc"
)",
       R"({"name":"vless-grpc","type":"vless","server":"server","port":443,"uuid":"uuid","network":"grpc","tls":true,
           "sni":"example.com","fingerprint":"chrome","serviceName":"grpc"})"},
      {"grpc-name is still read", "  - {name: g, type: trojan, server: s, port: 443, password: p, network: grpc, grpc-opts: {grpc-name: n}}\n",
       R"({"name":"g","type":"trojan","server":"s","port":443,"password":"p","network":"grpc","serviceName":"n"})"},
      {"h2-opts path and host", R"(  - name: "h2-vmess"
    type: vmess
    server: server
    port: 443
    uuid: uuid
    alterId: 32
    cipher: auto
    network: h2
    tls: true
    h2-opts:
      host:
        - http.example.com
        - http-alt.example.com
      path: /
)",
       R"({"name":"h2-vmess","type":"vmess","server":"server","port":443,"uuid":"uuid","method":"auto","network":"h2",
           "tls":true,"path":"/","headers":{"Host":["http.example.com","http-alt.example.com"]}})"},
      {"h2-opts with one host", "  - {name: h, type: vmess, server: s, port: 443, uuid: u, network: h2, h2-opts: {host: [a.example], path: /p}}\n",
       R"({"name":"h","type":"vmess","server":"s","port":443,"uuid":"u","network":"h2","path":"/p","headers":{"Host":"a.example"}})"},
      // socks5 and http with their user names.
      {"socks5", R"(  - name: "socks"
    type: socks5
    server: server
    port: 443
    username: username
    password: password
    tls: true
    skip-cert-verify: true
    udp: true
)",
       R"({"name":"socks","type":"socks","server":"server","port":443,"uuid":"username","password":"password","tls":true})"},
      {"http user name", R"(  - name: "http"
    type: http
    server: server
    port: 443
    username: username
    password: password
    tls: true
    sni: custom.com
)",
       R"({"name":"http","type":"http","server":"server","port":443,"uuid":"username","password":"password","tls":true,
           "sni":"custom.com"})"},
      // Hysteria version 1.
      {"hysteria", R"(  - name: "hysteria"
    type: hysteria
    server: server.com
    port: 443
    auth-str: yourpassword
    obfs: obfs_str
    alpn:
      - h3
    protocol: udp
    up: "30 Mbps"
    down: "200 Mbps"
    sni: server.com
    skip-cert-verify: false
)",
       R"({"name":"hysteria","type":"hysteria","server":"server.com","port":443,"password":"yourpassword","sni":"server.com",
           "hysteria":{"upMbps":30,"downMbps":200,"obfsPassword":"obfs_str"}})"},
      {"hysteria auth_str, bandwidth without a unit", "  - {name: h, type: hysteria, server: s, port: 443, auth_str: pw, up: '30', down: 100}\n",
       R"({"name":"h","type":"hysteria","server":"s","port":443,"password":"pw","hysteria":{"upMbps":30,"downMbps":100}})"},
      {"bandwidth in other units", "  - {name: h, type: hysteria2, server: s, port: 443, password: pw, up: 1 Gbps, down: 500 Kbps}\n",
       R"({"name":"h","type":"hysteria2","server":"s","port":443,"password":"pw","hysteria":{"upMbps":1000,"downMbps":1}})"},
      {"bandwidth that does not read stays absent", "  - {name: h, type: hysteria2, server: s, port: 443, password: pw, up: fast}\n",
       R"({"name":"h","type":"hysteria2","server":"s","port":443,"password":"pw","hysteria":{}})", 1},
      {"hysteria2 hopping ports", R"(  - name: "hysteria2"
    type: hysteria2
    server: server.com
    port: 443
    ports: 1000,2000-3000,5000
    password: yourpassword
    obfs: salamander
    obfs-password: yourpassword
)",
       R"({"name":"hysteria2","type":"hysteria2","server":"server.com","port":443,"password":"yourpassword",
           "hysteria":{"obfs":"salamander","obfsPassword":"yourpassword"},
           "extra":{"server_ports":["1000:1000","2000:3000","5000:5000"]}})"},
      // An empty server name is none.
      {"empty servername lets sni decide", "  - {name: v, type: vless, server: s, port: 443, uuid: u, servername: '', sni: s.example}\n",
       R"({"name":"v","type":"vless","server":"s","port":443,"uuid":"u","sni":"s.example"})"},
      {"empty servername alone", "  - {name: v, type: vmess, server: s, port: 443, uuid: u, servername: ''}\n",
       R"({"name":"v","type":"vmess","server":"s","port":443,"uuid":"u"})"},
      // Types that are not carried are named.
      {"ssr", "  - {name: r, type: ssr, server: s, port: 443, cipher: none, password: p, obfs: plain, protocol: origin}\n", "", 1},
      {"snell", "  - {name: n, type: snell, server: s, port: 443, psk: yourpsk}\n", "", 1},
      {"mieru", "  - {name: m, type: mieru, server: s, port: 2999, username: u, password: p}\n", "", 1},
  });
}

TEST(SingboxOutbounds, TypesWithoutAliases) {
  // Letter case is still ignored here, but the Clash short forms are not accepted: "ss", "hy2" and
  // "socks5" give no node. Adding an alias for Clash must therefore not make it valid for
  // outbounds. Types such as "selector", "urltest" and "block" give no node either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shadowsocks", "shadowsocks"}, {"vmess", "vmess"}, {"VLESS", "vless"}, {"trojan", "trojan"},
      {"hysteria", "hysteria"}, {"hysteria2", "hysteria2"}, {"tuic", "tuic"}, {"naive", "naive"},
      {"socks", "socks"}, {"http", "http"}, {"shadowtls", "shadowtls"}, {"wireguard", "wireguard"},
      {"ss", ""}, {"hy2", ""}, {"socks5", ""}, {"direct", ""}, {"block", ""}, {"dns", ""}, {"selector", ""},
      {"urltest", ""},
  };
  for (const auto& [written, type] : cases) {
    // Outbounds name the port "server_port", not "port" as Clash does. With server and port valid,
    // the type alone decides the result.
    const std::vector<Json> list{Json{{"type", written}, {"server", "h.example"}, {"server_port", 1}}};
    const auto nodes = outbound_nodes(list);
    if (type.empty()) {
      EXPECT_TRUE(nodes.empty()) << written;
    } else {
      ASSERT_EQ(nodes.size(), 1u) << written;
      EXPECT_EQ(nodes[0].type, type) << written;
    }
  }
}

// The nested "transport" and "tls" objects are flattened into the node here. If one of them is not
// an object, its members are left out and the node is still made. The name comes from "tag", with
// server and port as the fallback, and a missing port is read as 443.
TEST(SingboxOutbounds, FieldMapping) {
  // A tls member appears only when "enabled" is given, so false and absent stay distinct. The
  // fingerprint and the reality keys are taken even where their own "enabled" is false. Headers
  // are copied whole, including the number in "N":1 and a null, whereas the Clash reader keeps
  // just the text values. An obfs given as text is the password, while an obfs object supplies
  // both a type and a password. Bandwidth members are ignored for types outside the hysteria
  // family, as the vless row shows.
  run_cases(
      {
          {"vless with transport and reality",
           R"({"type":"vless","tag":"JP 1","server":"h","server_port":443,"uuid":"u","flow":"xtls-rprx-vision",
               "transport":{"type":"ws","path":"/p","service_name":"svc","headers":{"Host":"a","N":1}},
               "tls":{"enabled":true,"server_name":"s","insecure":true,"utls":{"enabled":false,"fingerprint":"chrome"},
                      "reality":{"enabled":false,"public_key":"PK","short_id":"ab","spider_x":"/"}}})",
           R"({"name":"JP 1","type":"vless","server":"h","port":443,"uuid":"u","flow":"xtls-rprx-vision","network":"ws",
               "path":"/p","serviceName":"svc","headers":{"Host":"a","N":1},"tls":true,"sni":"s","fingerprint":"chrome",
               "reality":{"publicKey":"PK","shortId":"ab","spiderX":"/"}})"},
          {"shadowsocks", R"({"type":"shadowsocks","server":"h","server_port":8388,"method":"aes-128-gcm","password":"pw"})",
           R"({"name":"h:8388","type":"shadowsocks","server":"h","port":8388,"method":"aes-128-gcm","password":"pw"})"},
          {"empty tag falls back", R"({"type":"trojan","tag":"","server":"h","server_port":2})",
           R"({"name":"h:2","type":"trojan","server":"h","port":2})"},
          {"port as text", R"({"type":"trojan","server":"h","server_port":"8443"})",
           R"({"name":"h:8443","type":"trojan","server":"h","port":8443})"},
          {"missing port", R"({"type":"trojan","server":"h"})", R"({"name":"h:443","type":"trojan","server":"h","port":443})"},
          {"tls disabled", R"({"type":"trojan","server":"h","server_port":1,"tls":{"enabled":false}})",
           R"({"name":"h:1","type":"trojan","server":"h","port":1,"tls":false})"},
          {"tls without enabled", R"({"type":"trojan","server":"h","server_port":1,"tls":{"server_name":"s","utls":{"fingerprint":"f"},"reality":{}}})",
           R"({"name":"h:1","type":"trojan","server":"h","port":1,"sni":"s","fingerprint":"f","reality":{}})"},
          {"utls not an object", R"({"type":"trojan","server":"h","server_port":1,"tls":{"utls":"chrome"}})",
           R"({"name":"h:1","type":"trojan","server":"h","port":1})"},
          {"utls without fingerprint", R"({"type":"trojan","server":"h","server_port":1,"tls":{"utls":{"enabled":true}}})",
           R"({"name":"h:1","type":"trojan","server":"h","port":1})"},
          {"tls not an object", R"({"type":"trojan","server":"h","server_port":1,"tls":true})",
           R"({"name":"h:1","type":"trojan","server":"h","port":1})"},
          {"null headers are copied", R"({"type":"vmess","server":"h","server_port":1,"transport":{"headers":null}})",
           R"({"name":"h:1","type":"vmess","server":"h","port":1,"headers":null})"},
          {"transport not an object", R"({"type":"vmess","server":"h","server_port":1,"transport":"ws"})",
           R"({"name":"h:1","type":"vmess","server":"h","port":1})"},
          {"hysteria obfs as text is its password", R"({"type":"hysteria","server":"h","server_port":1,"up_mbps":10,"down_mbps":20,"obfs":"x"})",
           R"({"name":"h:1","type":"hysteria","server":"h","port":1,"hysteria":{"upMbps":10,"downMbps":20,"obfsPassword":"x"}})"},
          {"hysteria2 obfs object", R"({"type":"hysteria2","server":"h","server_port":1,"password":"p",
               "obfs":{"type":"salamander","password":"op"}})",
           R"({"name":"h:1","type":"hysteria2","server":"h","port":1,"password":"p",
               "hysteria":{"obfs":"salamander","obfsPassword":"op"}})"},
          {"vless gets no hysteria", R"({"type":"vless","server":"h","server_port":1,"up_mbps":10})",
           R"({"name":"h:1","type":"vless","server":"h","port":1})"},
          {"raw is the outbound", R"({"type":"http","server":"h","server_port":1,"username":"u","multiplex":{"enabled":true}})",
           R"({"name":"h:1","type":"http","server":"h","port":1,"uuid":"u",
               "raw":{"type":"http","server":"h","server_port":1,"username":"u","multiplex":{"enabled":true}}})"},
          {"port above 65535 skips", R"({"type":"trojan","server":"h","server_port":70000})", ""},
          {"no server skips", R"({"type":"trojan","server_port":1})", ""},
          {"not an object", R"(["trojan"])", ""},
      },
      outbound_nodes);
}

// Outbounds as the kernel's outbound documentation writes them.
TEST(SingboxOutbounds, DocumentedForms) {
  struct Case {
    std::string what;
    std::string outbound;
    std::string expected;  // empty: skipped
    // Rows without a count expect none, which matters for the selector row: it yields no node and
    // must stay silent too.
    std::size_t warnings = 0;
  };
  // A rate text wins over the number beside it: "100 Mbps" is taken over up_mbps 10, and "1 Gbps"
  // gives 1000 despite down_mbps 20. "10 MBps" counts bytes, so 10 * 8 = 80 Mbps, and a plain down
  // of 1250000 is bytes per second: 1250000 * 8 = 10000000 bits, or 10 Mbps. User names land in
  // the uuid member for socks, http and naive. A type that is not carried, such as "tor", gives a
  // warning, while a routing outbound like "selector" is passed over without one.
  const std::vector<Case> cases = {
      {"socks user name", R"({"type":"socks","tag":"socks-out","server":"127.0.0.1","server_port":1080,"version":"5",
           "username":"sekai","password":"admin","network":"udp","udp_over_tcp":false})",
       R"({"name":"socks-out","type":"socks","server":"127.0.0.1","port":1080,"uuid":"sekai","password":"admin"})"},
      {"http user name", R"({"type":"http","tag":"http-out","server":"127.0.0.1","server_port":1080,"username":"sekai",
           "password":"admin","path":"","headers":{}})",
       R"({"name":"http-out","type":"http","server":"127.0.0.1","port":1080,"uuid":"sekai","password":"admin"})"},
      {"naive user name", R"({"type":"naive","tag":"naive-out","server":"127.0.0.1","server_port":443,"username":"sekai",
           "password":"password","tls":{"enabled":true,"server_name":"example.org"}})",
       R"({"name":"naive-out","type":"naive","server":"127.0.0.1","port":443,"uuid":"sekai","password":"password",
           "tls":true,"sni":"example.org"})"},
      {"hysteria auth_str, rate texts and obfs text", R"({"type":"hysteria","tag":"hysteria-out","server":"127.0.0.1",
           "server_port":1080,"up":"100 Mbps","up_mbps":10,"down":"1 Gbps","down_mbps":20,"obfs":"obfs-text",
           "auth_str":"password","tls":{"enabled":true}})",
       R"({"name":"hysteria-out","type":"hysteria","server":"127.0.0.1","port":1080,"password":"password","tls":true,
           "hysteria":{"upMbps":100,"downMbps":1000,"obfsPassword":"obfs-text"}})"},
      {"hysteria rate in bytes", R"({"type":"hysteria","server":"h","server_port":1,"up":"10 MBps","down":1250000})",
       R"({"name":"h:1","type":"hysteria","server":"h","port":1,"hysteria":{"upMbps":80,"downMbps":10}})"},
      {"hysteria2 server ports", R"({"type":"hysteria2","tag":"hy2","server":"127.0.0.1","server_port":1080,
           "server_ports":["2080:3000"],"hop_interval":"30s","password":"goofy_ahh_password",
           "obfs":{"type":"salamander","password":"cry_me_a_r1ver"},"tls":{"enabled":true}})",
       R"({"name":"hy2","type":"hysteria2","server":"127.0.0.1","port":1080,"password":"goofy_ahh_password","tls":true,
           "hysteria":{"obfs":"salamander","obfsPassword":"cry_me_a_r1ver"},"extra":{"server_ports":["2080:3000"]}})"},
      {"empty server_name is none", R"({"type":"trojan","server":"h","server_port":443,"password":"p",
           "tls":{"enabled":true,"server_name":""}})",
       R"({"name":"h:443","type":"trojan","server":"h","port":443,"password":"p","tls":true})"},
      {"port text that is no number", R"({"type":"trojan","tag":"t","server":"h","server_port":"https"})", "", 1},
      {"type not carried", R"({"type":"tor","tag":"tor","server":"h","server_port":443})", "", 1},
      {"anytls", R"({"type":"anytls","tag":"any","server":"h","server_port":443,"password":"p"})",
       R"({"name":"any","type":"anytls","server":"h","port":443,"password":"p"})"},
      {"routing outbounds are no servers", R"({"type":"selector","tag":"select","outbounds":["a"]})", ""},
  };
  for (const Case& c : cases) {
    // read_list is called directly because outbound_nodes would discard the warnings counted
    // below.
    const ParseResult r = read_list("outbounds", {Json::parse(c.outbound)}, "s");
    const std::vector<std::string>& warnings = r.warnings;
    const std::vector<ProxyNode>& nodes = r.nodes;
    // This stands before the check for skipped rows, so the number of warnings is verified for
    // those as well.
    EXPECT_EQ(warnings.size(), c.warnings) << c.what;
    if (c.expected.empty()) {
      EXPECT_TRUE(nodes.empty()) << c.what;
      continue;
    }
    // Stops the test before nodes[0] is used if the entry gave no node or more than one.
    ASSERT_EQ(nodes.size(), 1u) << c.what;
    test::expect_node(nodes[0], c.expected, c.what);
  }
}

TEST(SingboxOutbounds, SameAddressDifferentTags) {
  // The three outbounds share type, server and port; just the tag differs, and the last has none.
  // They guard against treating an equal address as a duplicate, which would lose servers the user
  // sees under separate names.
  const std::vector<Json> list = {Json::parse(R"({"type":"trojan","tag":"a","server":"h","server_port":1})"),
                                  Json::parse(R"({"type":"trojan","tag":"b","server":"h","server_port":1})"),
                                  Json::parse(R"({"type":"trojan","server":"h","server_port":1})")};
  const auto nodes = outbound_nodes(list);
  // The count is asserted first, since the three index accesses below rely on it.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name, "a");
  EXPECT_EQ(nodes[1].name, "b");
  // Without a tag the name is built from the address, so it stays distinct from the two tagged
  // entries at the same place.
  EXPECT_EQ(nodes[2].name, "h:1");
}

}  // namespace
}  // namespace zephlin::subscription_parser
