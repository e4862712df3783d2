/*
 * Runs table-driven checks on the two readers that turn proxy entries into ProxyNode values, one
 * for Clash proxies and one for sing-box outbounds. Each reader takes a list of JSON values and a
 * source label; entries it can't use are dropped without an error, and the rest keep their order.
 * Type recognition, member mapping and list-level behaviour are tested separately for each reader,
 * because they differ in aliases, key names and how strictly they filter values. The mapping
 * tables share run_cases, which feeds one entry at a time.
 */
#include "core/subscription_parser/document_readers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/subscription_parser/node_expect.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::Json;

// One row of a mapping table: what labels a failure, entry goes to the reader, and expected
// describes the resulting node.
struct EntryCase {
  std::string what;
  std::string entry;     // JSON of one array element
  std::string expected;  // JSON of the node's members; empty: skipped
};

// Wraps each entry in a list of its own, so a row can't influence another. The reader is a
// template parameter, which lets both conversion functions use the same loop. The function must
// return void because ASSERT_EQ leaves it with a plain return; a wrong node count therefore ends
// the remaining rows of that table, while a failed EXPECT lets them run.
template <class Reader>
void run_cases(const std::vector<EntryCase>& cases, Reader reader) {
  for (const EntryCase& c : cases) {
    const std::vector<Json> list{Json::parse(c.entry)};
    const std::vector<ProxyNode> nodes = reader(list, "clash-sub");
    // An empty expectation means the reader must drop the entry; there is no node to inspect, so
    // the loop moves on.
    if (c.expected.empty()) {
      EXPECT_TRUE(nodes.empty()) << c.what;
      continue;
    }
    // Has to stop here on failure, since nodes[0] is read next.
    ASSERT_EQ(nodes.size(), 1u) << c.what;
    test::expect_node(nodes[0], c.expected, c.what);
    // The label passed in must come back on the node unchanged. It is the same text for both
    // readers and has no effect on which one runs.
    EXPECT_EQ(nodes[0].source, "clash-sub") << c.what;
  }
}

// Types are matched without regard to case and mapped to one canonical spelling, so SS and
// Shadowsocks both become shadowsocks, and HY2 becomes hysteria2.
TEST(ClashProxies, TypeAliases) {
  // The second member is the canonical type, or empty when the entry must be skipped. Note that
  // socks is accepted but socks5 is not, and that an empty type is skipped like an unknown one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ss", "shadowsocks"}, {"SS", "shadowsocks"},   {"Shadowsocks", "shadowsocks"}, {"vmess", "vmess"},
      {"VLESS", "vless"},    {"trojan", "trojan"},    {"hysteria", "hysteria"},       {"hy1", "hysteria"},
      {"hysteria2", "hysteria2"}, {"HY2", "hysteria2"}, {"tuic", "tuic"},             {"naive", "naive"},
      {"socks", "socks"},    {"http", "http"},        {"shadowtls", "shadowtls"},     {"wireguard", "wireguard"},
      {"socks5", ""},        {"direct", ""},          {"ssr", ""},                    {"", ""},
  };
  for (const auto& [written, type] : cases) {
    // Server and port are valid in every row, so the type alone decides whether a node appears.
    // The braces build a JSON object because each inner pair starts with a string.
    const std::vector<Json> list{Json{{"type", written}, {"server", "h.example"}, {"port", 1}}};
    const auto nodes = clash_proxies_to_nodes(list, "s");
    if (type.empty()) {
      EXPECT_TRUE(nodes.empty()) << written;
    } else {
      ASSERT_EQ(nodes.size(), 1u) << written;
      EXPECT_EQ(nodes[0].type, type) << written;
    }
  }
}

// A port that is text or negative counts as missing and becomes 443, but 0 or anything above 65535
// drops the entry. 65979 is 65536 + 443, so cutting it to 16 bits would wrongly look like a valid
// 443. A missing, empty or non-text name becomes server:port, using the port after that default:
// "8443" as text gives h:443. Server text is kept untrimmed, but an empty or non-text server drops
// the entry. Bandwidth must be a number that fits 32 bits: 4294967295 passes, 4294967296 and "100
// Mbps" are left out.
TEST(ClashProxies, FieldMapping) {
  // Where a value has several possible keys, the first one present decides even if its value is
  // unusable: servername 5 hides sni, and a null obfs-password hides obfs_password. A path key in
  // ws-opts implies network ws even when the path is a number, unless network is already given, be
  // it empty. Headers alone imply nothing; their non-text values are dropped, and the filtered
  // headers also replace those in raw. An object in reality-opts, even an empty one, yields
  // reality, and hysteria types get a hysteria object even with no members.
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
           R"({"name":"h:443","type":"trojan","server":"h","port":443})"},
          {"negative port counts as missing", R"({"type":"trojan","server":"h","port":-1})",
           R"({"name":"h:443","type":"trojan","server":"h","port":443})"},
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
           R"({"name":"h:1","type":"hysteria2","server":"h","port":1,"hysteria":{"downMbps":50,"obfs":"salamander"}})"},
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
      clash_proxies_to_nodes);
}

// Unusable entries in the middle of a list, here a bare number and a direct proxy, must not
// disturb their neighbours: a and b come out in input order, and they get different ids.
TEST(ClashProxies, RawIsTheEntryAndOrderIsKept) {
  const std::vector<Json> list = {Json::parse(R"({"type":"trojan","server":"a","port":1,"skip-cert-verify":true})"), 5,
                                  Json::parse(R"({"type":"direct"})"),
                                  Json::parse(R"({"type":"trojan","server":"b","port":2})")};
  const auto nodes = clash_proxies_to_nodes(list, "s");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].server, "a");
  EXPECT_EQ(nodes[1].server, "b");
  // raw holds the complete entry, including skip-cert-verify. Equality holds because this entry
  // has no ws-opts headers; those would be filtered and written back into raw.
  EXPECT_EQ(nodes[0].raw->get(), list[0]);
  EXPECT_NE(nodes[0].id, nodes[1].id);
  // An empty list is valid input and gives no nodes.
  EXPECT_TRUE(clash_proxies_to_nodes({}, "s").empty());
}

// Case is still ignored, so VLESS works, but the short forms of the Clash reader are not: ss and
// hy2 are skipped here although clash_proxies_to_nodes accepts them.
TEST(SingboxOutbounds, TypesWithoutAliases) {
  // An empty second member again means skipped. That covers outbounds that name no proxy server,
  // such as direct, block and dns, and the groups selector and urltest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shadowsocks", "shadowsocks"}, {"vmess", "vmess"}, {"VLESS", "vless"}, {"trojan", "trojan"},
      {"hysteria", "hysteria"}, {"hysteria2", "hysteria2"}, {"tuic", "tuic"}, {"naive", "naive"},
      {"socks", "socks"}, {"http", "http"}, {"shadowtls", "shadowtls"}, {"wireguard", "wireguard"},
      {"ss", ""}, {"hy2", ""}, {"socks5", ""}, {"direct", ""}, {"block", ""}, {"dns", ""}, {"selector", ""},
      {"urltest", ""},
  };
  for (const auto& [written, type] : cases) {
    // The port key is server_port here, not port.
    const std::vector<Json> list{Json{{"type", written}, {"server", "h.example"}, {"server_port", 1}}};
    const auto nodes = singbox_outbounds_to_nodes(list, "s");
    if (type.empty()) {
      EXPECT_TRUE(nodes.empty()) << written;
    } else {
      ASSERT_EQ(nodes.size(), 1u) << written;
      EXPECT_EQ(nodes[0].type, type) << written;
    }
  }
}

// The name comes from tag, with the same server:port fallback, and a text or missing server_port
// becomes 443 while 70000 drops the entry. tls.enabled is copied as it stands: false gives tls
// false, and a missing one leaves tls unset, though server_name, utls and reality are still read.
// The enabled flags inside utls and reality are ignored, so a fingerprint is taken even from a
// disabled utls. A tls, utls or transport that isn't an object is ignored without dropping the
// node.
TEST(SingboxOutbounds, FieldMapping) {
  // Unlike the Clash reader, this one copies transport headers whole, so the number in N survives
  // and a null stays null. obfs must be an object whose type and password become obfs and
  // obfsPassword; as plain text it is ignored while the bandwidths beside it are kept. Bandwidth
  // on a vless outbound produces no hysteria object. raw keeps the full outbound, which is where
  // members without a node field, such as multiplex, remain available.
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
           R"({"name":"h:443","type":"trojan","server":"h","port":443})"},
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
          {"hysteria obfs as text", R"({"type":"hysteria","server":"h","server_port":1,"up_mbps":10,"down_mbps":20,"obfs":"x"})",
           R"({"name":"h:1","type":"hysteria","server":"h","port":1,"hysteria":{"upMbps":10,"downMbps":20}})"},
          {"hysteria2 obfs object", R"({"type":"hysteria2","server":"h","server_port":1,"password":"p",
               "obfs":{"type":"salamander","password":"op"}})",
           R"({"name":"h:1","type":"hysteria2","server":"h","port":1,"password":"p",
               "hysteria":{"obfs":"salamander","obfsPassword":"op"}})"},
          {"vless gets no hysteria", R"({"type":"vless","server":"h","server_port":1,"up_mbps":10})",
           R"({"name":"h:1","type":"vless","server":"h","port":1})"},
          {"raw is the outbound", R"({"type":"http","server":"h","server_port":1,"username":"u","multiplex":{"enabled":true}})",
           R"({"name":"h:1","type":"http","server":"h","port":1,
               "raw":{"type":"http","server":"h","server_port":1,"username":"u","multiplex":{"enabled":true}}})"},
          {"port above 65535 skips", R"({"type":"trojan","server":"h","server_port":70000})", ""},
          {"no server skips", R"({"type":"trojan","server_port":1})", ""},
          {"not an object", R"(["trojan"])", ""},
      },
      singbox_outbounds_to_nodes);
}

// Entries with the same type, server and port are not merged: three outbounds give three nodes,
// even though only their tags differ.
TEST(SingboxOutbounds, SameAddressDifferentTags) {
  const std::vector<Json> list = {Json::parse(R"({"type":"trojan","tag":"a","server":"h","server_port":1})"),
                                  Json::parse(R"({"type":"trojan","tag":"b","server":"h","server_port":1})"),
                                  Json::parse(R"({"type":"trojan","server":"h","server_port":1})")};
  const auto nodes = singbox_outbounds_to_nodes(list, "s");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name, "a");
  EXPECT_EQ(nodes[1].name, "b");
  // Without a tag the name is built from server and port, giving h:1.
  EXPECT_EQ(nodes[2].name, "h:1");
}

}  // namespace
}  // namespace zephlin::subscription_parser
