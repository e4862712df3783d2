// A Clash node's raw is written and walked from the YAML tree it was read from, without building its
// JSON value: every text and every finding must be what the built value gives.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/nodes/node_secrets/node_secrets.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"
#include "util/json.hpp"
#include "util/rec.hpp"
#include "util/record_text.hpp"

namespace zephlin {
namespace {

using util::Json;

// Keys out of byte order (upper case, "_", "~", "/", non-ASCII), anchors, aliases and "<<", flow and
// block style, every kind of scalar, credentials and copies of the node's own secrets at nested places.
const std::string kDocument = R"(common: &common
  udp: true
  skip-cert-verify: false
ws: &ws
  path: "/路径?ed=2048"
  headers:
    Host: cdn.example.com
    Authorization: Bearer tok-α
    X-Empty: ""
    X-Number: 5
proxies:
  - {name: flow-ss, type: ss, server: a.example, port: 8388, cipher: aes-256-gcm, password: "pw-1", plugin: obfs, plugin-opts: {mode: tls, host: h.example, password: pw-1}}
  - &whole
    name: 节点-ws
    type: vmess
    server: b.example
    port: "443"
    uuid: 0a1b2c3d-0000-4000-8000-000000000001
    alterId: 0
    network: ws
    ws-opts: *ws
    headers: {Old: replaced}
    <<: *common
    Zeta: 1
    _under: x
    ~tilde/slash: "0x10"
    ключ: значение
    count: 0x10
    octal: 0o17
    ratio: 1.50
    big: 18446744073709551615
    neg: -9223372036854775808
    exp: 1e3
    inf: -.inf
    nan: .nan
    nothing: ~
    empty:
    quoted-bool: "true"
    TRUE-ish: TRUE
    tagged: !!str 123
    forced: !!float 7
    folded: >
      folded
      text
    literal: |
      line one
      line "two"	tab
    esc: "tab\there\u0001 \"q\" back\\slash é \U0001F600"
    single: 'it''s'
    list: [1, "two", {password: inner-secret, k: 0a1b2c3d-0000-4000-8000-000000000001}, [nested, [deeper]], {}, []]
    private_key: pk-secret
    reuse: *common
  - *whole
  - name: wg
    type: wireguard
    server: c.example
    port: 51820
    private-key: wg-private
    peers:
      - public-key: pub
        pre-shared-key: wg-psk
        allowed-ips: ["0.0.0.0/0", "::/0"]
        Auth: {token: [t1, "", t2]}
    password: ""
    note: )" + std::string(1500, 'n') + R"(
  - name: ws-no-headers-member
    type: vless
    server: e.example
    port: 443
    uuid: u-2
    network: ws
    ws-opts: {path: /, headers: {host: e.example, Proxy-Authorization: basic-pa}}
    zz: last
  - name: h2-hy
    type: hysteria
    server: d.example
    port: 443
    auth-str: hy-auth
    obfs: hy-obfs
    h2-opts: {host: [h2.example], path: /}
    extra: {obfs-password: hy-obfs, passwd: other}
  - name: too-long
    type: trojan
    server: f.example
    port: 443
    password: short
    plugin-opts: {psk: )" + std::string(3000, 'p') + R"(}
)";

std::string written(const util::JsonValue& v, util::rec::TextOut::Layout layout) {
  std::string s;
  util::rec::TextOut out(s, layout);
  v.write(out);
  return s;
}

std::string written_json(const Json& j, util::rec::TextOut::Layout layout) {
  std::string s;
  util::rec::TextOut out(s, layout);
  out.json(j);
  return s;
}

// What the store does with a node: the references found, the entries, the stored text, the accounts
// still referred to, and whether it can be stored at all.
struct Findings {
  std::string error;
  node_secrets::References refs;
  platform::SecretMap entries;
  std::string stored;
  std::vector<std::string> accounts;
  std::optional<std::string> unstorable;
};

Findings findings_of(const ProxyNode& n) {
  Findings f;
  auto account = [](std::string_view where, const std::string&) { return "node:x:" + std::string(where); };
  auto r = node_secrets::references_for(n, account, f.entries);
  if (!r.ok()) f.error = r.error();
  else f.refs = std::move(*r);
  util::rec::TextOut out(f.stored);
  node_secrets::write_stored(n, f.refs, out);
  node_secrets::referenced_accounts(n, f.refs, f.accounts);
  f.unstorable = node_secrets::unstorable(n);
  return f;
}

TEST(TreeRaws, WrittenAndWalkedAsTheBuiltValue) {
  const auto parsed = subscription_parser::parse_text(kDocument, "https://sub.example/?token=t");
  ASSERT_EQ(parsed.format, subscription_parser::kFormatClashYaml);
  ASSERT_EQ(parsed.nodes.size(), 7u);
  platform::SecretMap all;
  for (const ProxyNode& tree_node : parsed.nodes) {
    ASSERT_TRUE(tree_node.raw) << tree_node.name;
    SCOPED_TRACE(tree_node.name);
    // From the tree first, while nothing has built the value.
    const std::string pretty = written(*tree_node.raw, util::rec::TextOut::Layout::pretty);
    const std::string compact = written(*tree_node.raw, util::rec::TextOut::Layout::compact);
    const Findings from_tree = findings_of(tree_node);

    const Json& built = tree_node.raw->get();
    EXPECT_EQ(pretty, written_json(built, util::rec::TextOut::Layout::pretty));
    EXPECT_EQ(pretty, util::dump_pretty(built));
    EXPECT_EQ(compact, written_json(built, util::rec::TextOut::Layout::compact));

    ProxyNode plain = tree_node;
    plain.raw = util::JsonValue(Json(built));
    const Findings from_json = findings_of(plain);
    EXPECT_EQ(from_tree.error, from_json.error);
    EXPECT_EQ(from_tree.refs.raw, from_json.refs.raw);
    EXPECT_EQ(from_tree.refs.headers, from_json.refs.headers);
    EXPECT_EQ(from_tree.refs.extra, from_json.refs.extra);
    EXPECT_EQ(from_tree.entries, from_json.entries);
    EXPECT_EQ(from_tree.stored, from_json.stored);
    EXPECT_EQ(from_tree.accounts, from_json.accounts);
    EXPECT_EQ(from_tree.unstorable, from_json.unstorable);

    // The stored text is the node turned into references, and holds none of the secrets found.
    ProxyNode applied = plain;
    platform::SecretMap sink;
    if (from_json.error.empty()) {
      auto refs = node_secrets::references_for(applied, [](std::string_view where, const std::string&) {
        return "node:x:" + std::string(where);
      }, sink);
      ASSERT_TRUE(refs.ok()) << refs.error();
      node_secrets::apply(applied, std::move(*refs));
      std::string text;
      util::rec::TextOut out(text);
      util::rec::write_text(applied, out);
      EXPECT_EQ(from_tree.stored, text);
      for (const auto& [account, value] : from_tree.entries) EXPECT_EQ(text.find(value), std::string::npos) << account;
    }
    all.insert(from_tree.entries.begin(), from_tree.entries.end());
  }
  // The walks found the places the fixture hides secrets in (so the comparison above saw some).
  for (const char* where : {"raw/list/2/password", "raw/private_key", "raw/headers/Authorization",
                            "raw/ws-opts/headers/Authorization", "raw/peers/0/pre-shared-key",
                            "raw/peers/0/Auth/token/2", "raw/private-key", "raw/headers/Proxy-Authorization",
                            "raw/extra/passwd"})
    EXPECT_EQ(all.count(std::string("node:x:") + where), 1u) << where;
  EXPECT_EQ(all.count("node:x:raw/list/2/k"), 0u);  // a copy of the uuid points at the uuid's entry
}

}  // namespace
}  // namespace zephlin
