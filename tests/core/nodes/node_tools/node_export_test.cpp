/*
 * Pins down the exact text a list of proxy nodes is exported to, format by format, and checks that
 * it can be read again. Small builders make nodes with a fixed address; the tables hand them to
 * export_nodes, or straight to clash_proxies, and compare whole strings, so a change in line
 * order, quoting or spacing fails a test. The later tests feed the Clash text to the YAML reader
 * and the subscription parser, so the writer and both readers have to agree on escaping.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/nodes/node_tools/node_export.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"
#include "util/text/base64.hpp"
#include "util/text/yaml.hpp"
#include "util/rec.hpp"

namespace zephlin::node_tools {
namespace {
using util::Json;

// The address is the same for every node built here, and the literal expectations below spell it
// out, so changing the server or port means changing those strings too.
ProxyNode node(std::string id, std::string type, std::string name) {
  ProxyNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.name = std::move(name);
  n.server = "s.example.com";
  n.port = 443;
  return n;
}

// One node for each way of carrying credentials: uuid, password, and method with password. The
// order matters, since later tests pick nodes by index, such as nodes[1] for the trojan node.
std::vector<ProxyNode> three() {
  ProxyNode a = node("a", "vless", "A");
  a.uuid = "u";
  ProxyNode b = node("b", "trojan", "B");
  b.password = "p";
  ProxyNode c = node("c", "shadowsocks", "C");
  c.method = "aes-128-gcm";
  c.password = "q";
  return {a, b, c};
}

TEST(NodeExport, FormatTable) {
  // Links are joined by single line breaks with none after the last one; the base64 case encodes
  // this same string.
  const std::string links =
      "vless://u@s.example.com:443?name=A\ntrojan://p@s.example.com:443?name=B\n"
      "ss://aes-128-gcm:q@s.example.com:443?name=C";
  // The expected JSON comes from the record writer itself, so these cases check that the export
  // equals the serialized list, not how single fields are spelled.
  const std::string json = util::dump_pretty(util::rec::write(three()));
  // A non-empty error marks a case that must fail; its text, mime and ext are then not looked at.
  struct Case {
    const char* format;
    std::string text;  // "" with error set: fails
    const char* mime;
    const char* ext;
    const char* error = "";
  };
  // Format names are matched by case. "JSON", "yaml" and the empty name still get the JSON text,
  // but labelled text/plain with a txt extension, unlike "json".
  const std::vector<Case> cases = {
      {"uri", links, "text/plain", "txt"},
      {"base64", util::text::base64_encode(links), "text/plain", "txt"},
      {"clash", clash_proxies(three()), "application/yaml", "yaml"},
      {"json", json, "application/json", "json"},
      {"JSON", json, "text/plain", "txt"},
      {"yaml", json, "text/plain", "txt"},
      {"", json, "text/plain", "txt"},
      // The kernel outbounds come with the configuration generator; until then the format says so.
      {"singbox", "", "", "", kSingboxUnavailable.data()},
  };
  for (const auto& c : cases) {
    auto r = export_nodes(three(), c.format);
    // A failed result has no value to inspect, so the loop moves on before the checks that
    // dereference r.
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.format;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.format;
    EXPECT_EQ(r->text, c.text) << c.format;
    EXPECT_EQ(r->mime, c.mime) << c.format;
    EXPECT_EQ(r->ext, c.ext) << c.format;
    EXPECT_EQ(r->nodeCount, 3u);
  }
  // An empty list is a success, not an error: the link format gives empty text, while the Clash
  // format still writes its "proxies:" header.
  auto none = export_nodes({}, "uri");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->text, "");
  EXPECT_EQ(none->nodeCount, 0u);
  EXPECT_EQ(export_nodes({}, "clash")->text, "proxies:\n");
  // Comparing the compact dump as a string also fixes the key names and their order in the
  // serialized result.
  EXPECT_EQ(util::dump_compact(util::rec::write(*none)), R"({"text":"","mime":"text/plain","ext":"txt","nodeCount":0})");
}

// With a converter passed in, the format that failed in the table above succeeds. Each node's
// converted object lands in the "outbounds" array in input order, so index 2 is the shadowsocks
// node.
TEST(NodeExport, SingboxWrapsTheOutbounds) {
  OutboundConverter conv = [](const ProxyNode& n) -> util::Result<util::OJson> {
    util::OJson o = util::OJson::object();
    o["type"] = n.type;
    o["tag"] = n.name;
    return o;
  };
  auto r = export_nodes(three(), "singbox", conv);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->mime, "application/json");
  EXPECT_EQ(r->ext, "json");
  auto doc = Json::parse(r->text);
  EXPECT_EQ(doc["outbounds"].size(), 3u);
  EXPECT_EQ(doc["outbounds"][2]["type"], "shadowsocks");
  // An error from the converter fails the whole export and comes through with its text unchanged.
  OutboundConverter failing = [](const ProxyNode&) -> util::Result<util::OJson> { return util::err("no"); };
  EXPECT_EQ(export_nodes(three(), "singbox", failing).error(), "no");
}

// Each case compares the node's complete block, so a line missing from the expected text is a
// check in itself: the field must not be written.
TEST(NodeExport, ClashLines) {
  struct Case {
    const char* what;
    ProxyNode node;
    const char* lines;  // after "proxies:\n"
  };
  // Takes the node by value, lets f edit that copy and returns it, so a case can set extra fields
  // inside the table's initializer.
  auto with = [](ProxyNode n, auto f) {
    f(n);
    return n;
  };
  const std::vector<Case> cases = {
      {"shadowsocks", with(node("a", "shadowsocks", "S"),
                           [](ProxyNode& n) {
                             n.method = "aes-128-gcm";
                             // A password made of digits has to be quoted, or a YAML reader would
                             // take it for a number.
                             n.password = "123456";
                           }),
       "  - name: \"S\"\n    type: \"ss\"\n    server: \"s.example.com\"\n    port: 443\n"
       "    password: \"123456\"\n    cipher: \"aes-128-gcm\"\n"},
      {"vless over ws with a path", with(node("a", "vless", "V"),
                                         [](ProxyNode& n) {
                                           n.uuid = "u";
                                           n.flow = "xtls-rprx-vision";
                                           n.tls = true;
                                           // Some fields change their name on the way out: sni
                                           // becomes servername and fingerprint becomes
                                           // client-fingerprint.
                                           n.sni = "sni.example";
                                           n.fingerprint = "chrome";
                                           n.network = "ws";
                                           // The path goes under ws-opts as a whole; its query
                                           // part is neither split off nor escaped.
                                           n.path = "/ws?ed=2048";
                                         }),
       "  - name: \"V\"\n    type: \"vless\"\n    server: \"s.example.com\"\n    port: 443\n    uuid: \"u\"\n"
       "    flow: \"xtls-rprx-vision\"\n    tls: true\n    servername: \"sni.example\"\n"
       "    client-fingerprint: \"chrome\"\n    network: ws\n    ws-opts:\n      path: \"/ws?ed=2048\"\n"},
      {"ws headers as a flow mapping", with(node("a", "vmess", "V"),
                                            [](ProxyNode& n) {
                                              n.network = "ws";
                                              // The headers are written as one line of JSON, which
                                              // YAML accepts as a flow mapping. The value holds a
                                              // colon and a space, which the quotes keep from
                                              // being read as another key.
                                              n.headers = util::JsonValue(Json{{"Host", "h: x"}});
                                            }),
       "  - name: \"V\"\n    type: \"vmess\"\n    server: \"s.example.com\"\n    port: 443\n    network: ws\n"
       "    ws-opts:\n      headers: {\"Host\":\"h: x\"}\n"},
      {"ws without path or headers", with(node("a", "vmess", "V"), [](ProxyNode& n) { n.network = "ws"; }),
       "  - name: \"V\"\n    type: \"vmess\"\n    server: \"s.example.com\"\n    port: 443\n    network: ws\n"},
      {"grpc gives no network line", with(node("a", "vless", "G"), [](ProxyNode& n) { n.network = "grpc"; }),
       "  - name: \"G\"\n    type: \"vless\"\n    server: \"s.example.com\"\n    port: 443\n"},
      {"tls false", with(node("a", "trojan", "T"), [](ProxyNode& n) { n.tls = false; }),
       "  - name: \"T\"\n    type: \"trojan\"\n    server: \"s.example.com\"\n    port: 443\n"},
      {"hysteria2 with obfs", with(node("a", "hysteria2", "H"),
                                   [](ProxyNode& n) {
                                     // The four values come out as up, down, obfs and
                                     // obfs-password, in that order.
                                     n.hysteria = HysteriaConfig{100, 50, "salamander", "op"};
                                   }),
       "  - name: \"H\"\n    type: \"hysteria2\"\n    server: \"s.example.com\"\n    port: 443\n    up: 100\n"
       "    down: 50\n    obfs: \"salamander\"\n    obfs-password: \"op\"\n"},
      {"hysteria2 obfs password without obfs", with(node("a", "hysteria2", "H"),
                                                    [](ProxyNode& n) {
                                                      // The password alone writes nothing: obfs-password
                                                      // depends on obfs being set.
                                                      n.hysteria = HysteriaConfig{{}, {}, {}, "op"};
                                                    }),
       "  - name: \"H\"\n    type: \"hysteria2\"\n    server: \"s.example.com\"\n    port: 443\n"},
      {"hysteria version 1 has no hysteria lines", with(node("a", "hysteria", "H"),
                                                        [](ProxyNode& n) {
                                                          // The type decides here, not the data: the config is
                                                          // filled in completely, yet a "hysteria" node gets
                                                          // none of the lines a "hysteria2" node gets.
                                                          n.hysteria = HysteriaConfig{100, 50, "x", "y"};
                                                        }),
       "  - name: \"H\"\n    type: \"hysteria\"\n    server: \"s.example.com\"\n    port: 443\n"},
      {"values that would break plain YAML", with(node("a", "trojan", "a: b # c\n- name: evil \"q\""),
                                                  [](ProxyNode& n) {
                                                    // Written raw, this line break would end the server
                                                    // value and start a new key named injected. Escaped
                                                    // as \n inside quotes, it stays part of one string.
                                                    n.server = "x.example\n  injected: 1";
                                                    // Unquoted, a value starting with # would be read as
                                                    // a comment and the password would be lost.
                                                    n.password = "#notacomment";
                                                  }),
       "  - name: \"a: b # c\\n- name: evil \\\"q\\\"\"\n    type: \"trojan\"\n"
       "    server: \"x.example\\n  injected: 1\"\n    port: 443\n    password: \"#notacomment\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(clash_proxies({c.node}), std::string("proxies:\n") + c.lines) << c.what;
}

TEST(NodeExport, YamlJsonStrings) {
  struct Case {
    std::string in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\x01\x7f", 2), R"("\u0001\u007F")"},
      {"\xC2\x85\xE2\x80\xA8\xEF\xBB\xBF", R"("\u0085\u2028\uFEFF")"},
      {"\xF0\x9F\x87\xAD", "\"\xF0\x9F\x87\xAD\""},  // printable astral characters stay as they are
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    auto exported = export_nodes({node("a", "trojan", c.in)}, "clash");
    ASSERT_TRUE(exported.ok()) << exported.error();
    const std::string& text = exported->text;
    const std::size_t start = text.find("  - name: ");
    ASSERT_NE(start, std::string::npos) << text;
    // Cuts out the quoted name: the marker "  - name: " is 10 characters long, and the value runs
    // to the next line break. That end is reliable because line breaks within a name are written
    // as escapes.
    const std::string q = text.substr(start + 10, text.find('\n', start) - start - 10);
    EXPECT_EQ(q, c.out);
    // Both readers take the text to the same string.
    auto y = util::text::parse_yaml(text);
    ASSERT_TRUE(y.ok()) << q << ": " << y.error();
    EXPECT_EQ((*y)["proxies"][0]["name"], Json::parse(q)) << q;
  }
}

// A whole export read back: the document keeps one entry per node and every value intact.
TEST(NodeExport, ClashReadsBack) {
  std::vector<ProxyNode> nodes = three();
  nodes[1].name = "B: #1\nnext";
  // Without quotes this could come back as the number 7, losing the zeros.
  nodes[1].password = "007";
  nodes[0].network = "ws";
  nodes[0].path = "/p";
  nodes[0].headers = util::JsonValue(Json{{"Host", "h.example"}});
  const std::string text = clash_proxies(nodes);
  auto doc = util::text::parse_yaml(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  // The size is asserted first because the lines below index into the list; a name that broke out
  // of its string could also change the number of entries.
  ASSERT_EQ((*doc)["proxies"].size(), 3u);
  EXPECT_EQ((*doc)["proxies"][1]["name"], "B: #1\nnext");
  EXPECT_EQ((*doc)["proxies"][1]["password"], "007");
  EXPECT_EQ((*doc)["proxies"][0]["ws-opts"]["headers"]["Host"], "h.example");

  // The same text goes through the subscription parser, which has to recognise the format by
  // content and map the Clash keys back to node fields, such as cipher to method.
  auto parsed = subscription_parser::parse_text(text, "test");
  EXPECT_EQ(parsed.format, subscription_parser::kFormatClashYaml);
  ASSERT_EQ(parsed.nodes.size(), 3u);
  EXPECT_EQ(parsed.nodes[1].password, "007") << "a quoted password of digits stays a string";
  EXPECT_EQ(parsed.nodes[2].type, "shadowsocks");
  EXPECT_EQ(parsed.nodes[2].method, "aes-128-gcm");
  EXPECT_EQ(parsed.nodes[0].path, "/p");

  // Link lists and their base64 form are recognised when fed back in. The JSON export is not a
  // subscription format, so the parser reports it as unknown.
  EXPECT_EQ(subscription_parser::parse_text(export_nodes(nodes, "uri")->text, "t").format,
            subscription_parser::kFormatUriList);
  EXPECT_EQ(subscription_parser::parse_text(export_nodes(nodes, "base64")->text, "t").format,
            subscription_parser::kFormatBase64);
  EXPECT_EQ(subscription_parser::parse_text(export_nodes(nodes, "json")->text, "t").format,
            subscription_parser::kFormatUnknown);
}

}  // namespace
}  // namespace zephlin::node_tools
