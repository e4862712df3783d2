#include "core/subscriptions/subscription_parser/proxy_section.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/subscriptions/subscription_parser/node_expect.hpp"

namespace zephlin::subscription_parser {
namespace {

struct LineCase {
  std::string what;
  std::string line;      // one line inside a [Proxy] section
  std::string expected;  // JSON of the node's members; empty: no node
};

TEST(ProxySection, ProxyLines) {
  const std::vector<LineCase> cases = {
      {"ss with encrypt-method", "A = ss, h.example, 8388, encrypt-method=aes-128-gcm, password=pw",
       R"({"name":"A","type":"shadowsocks","server":"h.example","port":8388,"method":"aes-128-gcm","password":"pw"})"},
      {"ss with cipher", "A = ss, h.example, 8388, cipher=aes-128-gcm, password=pw",
       R"({"name":"A","type":"shadowsocks","server":"h.example","port":8388,"method":"aes-128-gcm","password":"pw"})"},
      {"encrypt-method before cipher", "A = ss, h.example, 8388, cipher=x, encrypt-method=aes-128-gcm",
       R"({"name":"A","type":"shadowsocks","server":"h.example","port":8388,"method":"aes-128-gcm"})"},
      {"trojan without a name", " = trojan, h.example, 443, password=pw, sni=s, skip-cert-verify=true",
       R"({"name":"h.example:443","type":"trojan","server":"h.example","port":443,"password":"pw","sni":"s"})"},
      {"trojan over ws", "T = trojan, h, 443, password=pw, network=ws, path=/t",
       R"({"name":"T","type":"trojan","server":"h","port":443,"password":"pw","network":"ws","path":"/t"})"},
      {"semicolon is not a comment", ";X = http, h, 8080, username=u, password=p",
       R"({"name":";X","type":"http","server":"h","port":8080,"uuid":"u","password":"p"})"},
      {"option keys fold, values keep case", "V = vmess, h, 1, UUID=AbC, TLS=TRUE, SNI=",
       R"({"name":"V","type":"vmess","server":"h","port":1,"uuid":"AbC","sni":""})"},
      {"vmess over ws with host", "V = vmess, h, 1, uuid=u, network=ws, path=/w, host=cdn.example, tls=true",
       R"({"name":"V","type":"vmess","server":"h","port":1,"uuid":"u","network":"ws","path":"/w",
           "headers":{"Host":"cdn.example"},"tls":true})"},
      {"vmess transport option", "V = vmess, h, 1, transport=ws, host=cdn.example",
       R"({"name":"V","type":"vmess","server":"h","port":1,"network":"ws","headers":{"Host":"cdn.example"}})"},
      {"vmess over grpc has no path or headers", "V = vmess, h, 1, network=grpc, path=/w, host=cdn.example",
       R"({"name":"V","type":"vmess","server":"h","port":1,"network":"grpc"})"},
      {"vmess1", "V = vmess1, h, 1, uuid=u, servername=s",
       R"({"name":"V","type":"vmess","server":"h","port":1,"uuid":"u","sni":"s"})"},
      {"vless reality long keys", "L = vless, h, 443, uuid=u, security=reality, public-key=P, short-id=S, spider-x=/x, fp=chrome, flow=f",
       R"({"name":"L","type":"vless","server":"h","port":443,"uuid":"u","flow":"f","fingerprint":"chrome",
           "reality":{"publicKey":"P","shortId":"S","spiderX":"/x"}})"},
      {"pbk before public-key", "L = vless, h, 443, security=reality, public-key=P, pbk=Q",
       R"({"name":"L","type":"vless","server":"h","port":443,"reality":{"publicKey":"Q"}})"},
      {"hysteria2 bandwidth", "H = hy2, h, 443, password=pw, up=100, down=fast, obfs=salamander, obfs_password=o, peer=s",
       R"({"name":"H","type":"hysteria2","server":"h","port":443,"password":"pw","sni":"s",
           "hysteria":{"upMbps":100,"obfs":"salamander","obfsPassword":"o"}})"},
      {"hysteria auth", "H = hysteria, h, 443, auth=tok",
       R"({"name":"H","type":"hysteria","server":"h","port":443,"password":"tok","hysteria":{}})"},
      {"tuic", "Q = tuic, h, 443, uuid=u, password=p, sni=s",
       R"({"name":"Q","type":"tuic","server":"h","port":443,"uuid":"u","password":"p","sni":"s"})"},
      {"naive user fallback", "N = naive, h, 443, user=u, password=p",
       R"({"name":"N","type":"naive","server":"h","port":443,"uuid":"u","password":"p"})"},
      {"socks5 alias", "S = socks5, h, 1080, username=u",
       R"({"name":"S","type":"socks","server":"h","port":1080,"uuid":"u"})"},
      {"shadowtls", "W = ShadowTLS, h, 443, password=p, sni=s",
       R"({"name":"W","type":"shadowtls","server":"h","port":443,"password":"p","sni":"s"})"},
      {"later option wins, parts without = ignored", "A = ss, h, 1, password=a, udp-relay, password=b",
       R"({"name":"A","type":"shadowsocks","server":"h","port":1,"password":"b"})"},
      {"port with plus", "A = trojan, h, +443", R"({"name":"A","type":"trojan","server":"h","port":443})"},
      {"port not a number", "A = trojan, h, x443", ""},
      {"port zero", "A = trojan, h, 0", ""},
      {"port above 16 bits", "A = trojan, h, 65536", ""},
      {"wireguard", "A = wireguard, h, 51820", ""},
      {"shadowsocks written out", "A = shadowsocks, h, 1", ""},
      {"https", "A = https, h, 443", ""},
      {"two parts", "A = trojan, h", ""},
      {"no equals sign", "trojan, h, 443", ""},
      {"empty server", "A = trojan, , 443", ""},
  };
  for (const LineCase& c : cases) {
    const ProxySection r = parse_proxy_section("[Proxy]\n" + c.line + "\n", "sec");
    if (c.expected.empty()) {
      EXPECT_TRUE(r.nodes.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.nodes.size(), 1u) << c.what;
    test::expect_node(r.nodes[0], c.expected, c.what);
    EXPECT_EQ(r.nodes[0].source, "sec") << c.what;
    EXPECT_FALSE(r.nodes[0].raw.has_value()) << c.what;
  }
}

TEST(ProxySection, SectionsAndStrategyFlag) {
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> names;
    bool strategy;
  };
  const std::vector<Case> cases = {
      {"lines before a header and in other sections are ignored",
       "A = trojan, h, 1\n[General]\nB = trojan, h, 2\n[Proxy]\nC = trojan, h, 3\n[Rule]\nD = trojan, h, 4\n", {"C"}, true},
      {"proxy group before the proxy section", "[Proxy Group]\nG = select, C\n[Proxy]\nC = trojan, h, 3\n", {"C"}, true},
      {"filter section", "[Proxy]\nC = trojan, h, 3\n[filter]\n", {"C"}, true},
      {"no strategy sections", "[Proxy]\nC = trojan, h, 3\n[General]\nx = y\n", {"C"}, false},
      {"spaces inside the brackets", "[ Proxy ]\nC = trojan, h, 3\n", {}, false},
      {"header in capitals", "[PROXY]\nC = trojan, h, 3\n", {"C"}, false},
      {"comments, blank lines and CRLF", "[Proxy]\r\n# A = trojan, h, 1\r\n// B = trojan, h, 2\r\n\r\n  C = trojan, h, 3  \r\n",
       {"C"}, false},
      {"bad lines do not stop the reading", "[Proxy]\nA = trojan, h, 1\nB = trojan, h, x\nC = wireguard, h, 1\nD = trojan\nE = trojan, h, 5\n",
       {"A", "E"}, false},
      {"share links inside the section", "[Proxy]\ntrojan://pw@h.example:443#T\nVMESS://e30=\nss = ss, h, 1\n",
       {"T", "ss"}, false},
  };
  for (const Case& c : cases) {
    const ProxySection r = parse_proxy_section(c.text, "s");
    std::vector<std::string> names;
    for (const auto& n : r.nodes) names.push_back(n.name);
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(r.hasStrategy, c.strategy) << c.what;
  }
}

TEST(ProxySection, LinksOutsideTheSectionAreIgnored) {
  const ProxySection r = parse_proxy_section("[General]\ntrojan://pw@h.example:443#T\n", "s");
  EXPECT_TRUE(r.nodes.empty());
}

}  // namespace
}  // namespace zephlin::subscription_parser
