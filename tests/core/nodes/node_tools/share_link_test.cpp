/*
 * Checks the share links written for nodes and the QR codes drawn from text. The link tests
 * compare exact strings, then pass links through the subscription reader to see which fields
 * survive; writer and reader must agree on percent-encoding, while the name is carried in the
 * query, where the reader does not look for a node name. The QR tests check the symbol's
 * dimensions, rebuild its modules from the SVG path to inspect the fixed patterns, and cover text
 * too long to encode.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/nodes/node_tools/share_link.hpp"
#include "core/subscriptions/subscription_parser/share_link.hpp"
#include "util/text/base64.hpp"

namespace zephlin::node_tools {
namespace {

// A link read back as the subscription reader reads a line of a link list.
util::Result<ProxyNode> read_back(std::string_view link) {
  ProxyNode n;
  // The reader fills n in place, so on failure the partly filled node is dropped and its error is
  // passed on.
  if (auto read = subscription_parser::read_uri_line(link, "test", n); !read.ok()) return read.take_error();
  return n;
}

ProxyNode node(std::string type, std::string name) {
  ProxyNode n;
  n.id = "n1";
  n.type = std::move(type);
  n.name = std::move(name);
  n.server = "edge.example.com";
  n.port = 443;
  return n;
}

// The type picks the scheme and what stands before the @. Masking replaces just the server with
// ***; the port, name and credentials stay as they were.
TEST(ShareLink, FormsByType) {
  struct Case {
    const char* what;
    ProxyNode node;
    bool masked;
    const char* link;
  };
  auto with = [](ProxyNode n, auto f) {
    f(n);
    return n;
  };
  // Missing values keep their punctuation: a trojan node without a password still gets its @, and
  // a shadowsocks node without a method starts with a colon. The hysteria2 and socks links have no
  // credentials part, so no @ either.
  const std::vector<Case> cases = {
      {"vless", with(node("vless", "HK 01"), [](ProxyNode& n) { n.uuid = "u-1"; }), false,
       "vless://u-1@edge.example.com:443?name=HK%2001"},
      {"vless masked keeps the uuid", with(node("vless", "HK"), [](ProxyNode& n) { n.uuid = "u-1"; }), true,
       "vless://u-1@***:443?name=HK"},
      {"vmess", with(node("vmess", "v"), [](ProxyNode& n) { n.uuid = "u-2"; }), false,
       "vmess://u-2@edge.example.com:443?name=v"},
      {"trojan", with(node("trojan", "t"), [](ProxyNode& n) { n.password = "pw"; }), false,
       "trojan://pw@edge.example.com:443?name=t"},
      {"trojan without a password", node("trojan", "t"), false, "trojan://@edge.example.com:443?name=t"},
      {"shadowsocks", with(node("shadowsocks", "s"),
                           [](ProxyNode& n) {
                             n.method = "aes-128-gcm";
                             n.password = "pw";
                           }),
       false, "ss://aes-128-gcm:pw@edge.example.com:443?name=s"},
      {"shadowsocks masked", with(node("shadowsocks", "s"), [](ProxyNode& n) { n.password = "pw"; }), true,
       "ss://:pw@***:443?name=s"},
      {"hysteria2 carries no password", with(node("hysteria2", "h"), [](ProxyNode& n) { n.password = "pw"; }), false,
       "hysteria2://edge.example.com:443?name=h"},
      {"other type masked", node("socks", "x"), true, "socks://***:443?name=x"},
      {"the name is percent-encoded", node("vless", "a b#c&d?e"), false,
       "vless://@edge.example.com:443?name=a%20b%23c%26d%3Fe"},
      {"line breaks cannot split the link", with(node("trojan", "a\nb\r"), [](ProxyNode& n) { n.password = "p\nq"; }),
       false, "trojan://p%0Aq@edge.example.com:443?name=a%0Ab%0D"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_link(c.node, c.masked), c.link) << c.what;
}

// What the link reader makes of the links written above.
TEST(ShareLink, ReadBackByTheLinkReader) {
  // An optional left empty means the reader must leave that field unset, which differs from an
  // empty string. When reads is false, the remaining expectations are not used.
  struct Case {
    const char* what;
    ProxyNode node;
    bool masked;
    bool reads;
    std::optional<std::string> uuid, password, method;
    std::string server;
    std::string name;  // the reader names nodes from the fragment, else "server:port"
  };
  auto with = [](ProxyNode n, auto f) {
    f(n);
    return n;
  };
  const std::string uuid = "0d4b8c3e-1111-4222-8333-444455556666";
  const ProxyNode vless = with(node("vless", "HK"), [&](ProxyNode& n) { n.uuid = uuid; });
  // The writer puts the name in the query, so nodes come back named after their address, such as
  // "edge.example.com:443". The # in "T#tail" is written as %23; left raw, it would start a
  // fragment and the node would be named "tail".
  const std::vector<Case> cases = {
      {"vless", vless, false, true, uuid, {}, {}, "edge.example.com", "edge.example.com:443"},
      {"vless masked", vless, true, true, uuid, {}, {}, "***", "***:443"},
      {"trojan; a # in the name stays in the query",
       with(node("trojan", "T#tail"), [](ProxyNode& n) { n.password = "secret"; }), false, true, {}, "secret", {},
       "edge.example.com", "edge.example.com:443"},
      {"trojan password with a space reads back",
       with(node("trojan", "T"), [](ProxyNode& n) { n.password = "a b"; }), false, true, {}, "a b", {},
       "edge.example.com", "edge.example.com:443"},
      {"shadowsocks decodes the escapes of its user information",
       with(node("shadowsocks", "S"),
            [](ProxyNode& n) {
              n.method = "chacha20-ietf-poly1305";
              // The space is written as %20 and must be decoded again after the user information
              // is split into method and password.
              n.password = "a b";
            }),
       false, true, {}, "a b", "chacha20-ietf-poly1305", "edge.example.com", "edge.example.com:443"},
      {"vmess is read only in its base64 JSON form", with(node("vmess", "V"), [](ProxyNode& n) { n.uuid = "u"; }),
       false, false, {}, {}, {}, "", ""},
      {"hysteria2 comes back without credentials",
       with(node("hysteria2", "H"), [](ProxyNode& n) { n.password = "pw"; }), false, true, {}, {}, {},
       "edge.example.com", "edge.example.com:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string link = share_link(c.node, c.masked);
    auto back = read_back(link);
    // This must hold before anything else is compared. A rejected link is a correct outcome for
    // vmess, and the next line then skips the field checks.
    ASSERT_EQ(back.ok(), c.reads) << link;
    if (!back) continue;
    EXPECT_EQ(back->type, c.node.type);
    EXPECT_EQ(back->port, c.node.port);
    EXPECT_EQ(back->server, c.server);
    EXPECT_EQ(back->uuid, c.uuid);
    EXPECT_EQ(back->password, c.password);
    EXPECT_EQ(back->method, c.method);
    EXPECT_EQ(back->name, c.name);
  }
}

// node -> link -> node keeps every credential, whatever characters it holds, and reading the link
// again writes the same credentials and address.
TEST(ShareLink, CredentialsRoundTrip) {
  // Each secret holds characters with a meaning in a link. "%41" checks that decoding happens
  // exactly once: it is written as "%2541" and must come back as "%41", not as "A". In "a:b:c" the
  // colons must not be confused with the one between method and password.
  const std::vector<std::string> secrets = {
      "p@ss", "a:b:c", "x/y/z", "h#sh", "sp ace", "密码ü", "100%", "%41", "a+b&c=d?e", "[x]", "semi;colon", "'\"`<>{}|\\^",
  };
  const std::vector<std::string> types = {"trojan", "shadowsocks", "vless"};
  for (const std::string& type : types) {
    for (const std::string& secret : secrets) {
      SCOPED_TRACE(type + " " + secret);
      // The secret is part of the name as well, so the query is tested with the same characters as
      // the user information.
      ProxyNode n = node(type, "N " + secret);
      // A vless link carries its credential in uuid, the other two types in password. The unused
      // field stays unset and is compared as well.
      if (type == "vless") n.uuid = secret;
      else n.password = secret;
      if (type == "shadowsocks") n.method = "aes-256-gcm";
      const std::string link = share_link(n, false);
      EXPECT_EQ(link.find(' '), std::string::npos) << link;
      auto back = read_back(link);
      ASSERT_TRUE(back.ok()) << link;
      EXPECT_EQ(back->type, n.type);
      EXPECT_EQ(back->server, n.server);
      EXPECT_EQ(back->port, n.port);
      EXPECT_EQ(back->uuid, n.uuid);
      EXPECT_EQ(back->password, n.password);
      EXPECT_EQ(back->method, n.method);
      // The parsed name is the address, so the original one has to be looked up in the raw data
      // the reader keeps.
      EXPECT_EQ(back->raw->get().value("name", ""), n.name) << "the name travels in the query";
      // The reader names the node after its address; everything before the name reads back the same.
      const std::string again = share_link(*back, false);
      // The second link ends in a different name, so both are cut at "?name=". The cut finds the
      // right place even for a secret with a question mark, since that is escaped.
      EXPECT_EQ(again.substr(0, again.find("?name=")), link.substr(0, link.find("?name="))) << again;
    }
  }
}

// The brackets separate the colons of the address from the one before the port.
TEST(ShareLink, Ipv6ServerGoesInBrackets) {
  ProxyNode n = node("trojan", "v6");
  n.server = "2001:db8::1";
  n.password = "pw";
  const std::string link = share_link(n, false);
  EXPECT_EQ(link, "trojan://pw@[2001:db8::1]:443?name=v6");
  auto back = read_back(link);
  ASSERT_TRUE(back);
  // The reader leaves the brackets in the server field, so a node read from a link can reach the
  // writer with them already there, which is the case checked next.
  EXPECT_EQ(back->server, "[2001:db8::1]");
  EXPECT_EQ(back->port, 443);
  n.server = "[2001:db8::1]";
  EXPECT_EQ(share_link(n, false), link) << "a server kept with its brackets is not bracketed twice";
}

// The drawing is the symbol plus 4 light modules on each side, and the module size is the smallest
// whole number that makes it at least 200 wide. For 21 modules that is 200 / 29 rounded up to 7,
// giving 29 * 7 = 203; for 177 it is 200 / 185 rounded up to 2, giving 370.
TEST(QrCode, SymbolSizeAndModuleSize) {
  struct Case {
    // A std::string rather than a C string, so that one case can hold a NUL byte in the middle.
    std::string text;
    int modules;
    int module_size;
    int size;
  };
  const std::vector<Case> cases = {
      {"", 21, 7, 203},                          // version 1
      {"hello", 21, 7, 203},                     // version 1
      {std::string(2331, 'a'), 177, 2, 370},     // version 40, the most bytes level M holds
      {"vless://u@h:443?name=HK", 25, 7, 231},   // version 2: 200 / 33 rounded up
      {std::string("a\0b", 3), 21, 7, 203},      // a NUL byte goes in as a byte
  };
  for (const auto& c : cases) {
    auto q = qr_svg(c.text);
    ASSERT_TRUE(q) << c.text.size();
    EXPECT_EQ(q->modules, c.modules) << c.text.size();
    EXPECT_EQ(q->module_size, c.module_size);
    EXPECT_EQ(q->size, c.size);
    EXPECT_GE(q->size, 200);
    const std::string dims = "width=\"" + std::to_string(c.size) + "\" height=\"" + std::to_string(c.size) + "\"";
    EXPECT_NE(q->svg.find(dims), std::string::npos);
    EXPECT_NE(q->svg.find("fill=\"#ffffff\""), std::string::npos);
    EXPECT_NE(q->svg.find("fill=\"#000000\""), std::string::npos);
    // The quiet zone: no dark module starts before 4 modules in.
    EXPECT_NE(q->svg.find("M" + std::to_string(4 * c.module_size) + "," + std::to_string(4 * c.module_size)),
              std::string::npos)
        << "the finder pattern's corner sits right after the quiet zone";
  }
}

// The drawing read back into modules: the three finder patterns and the timing lines are where a
// reader looks for them, and the quiet zone stays light.
TEST(QrCode, DrawnModules) {
  auto q = qr_svg("vless://0d4b8c3e@edge.example.com:443?name=HK");
  ASSERT_TRUE(q);
  const int n = q->modules, s = q->module_size;
  // The grid includes the 4 quiet modules on each side. Cells hold counts rather than flags, so a
  // module drawn twice shows up as 2.
  std::vector<std::vector<int>> dark(n + 8, std::vector<int>(n + 8, 0));
  const std::string d = q->svg.substr(q->svg.find(" d=\"") + 4);
  int x = 0, y = 0, w = 0, h = 0, back = 0;
  // Each rectangle is a horizontal run one module high. With a module size of 7,
  // "M28,28h49v7h-49z" starts at row 4, column 4 of the grid and covers 7 modules, the top edge of
  // the first finder pattern. The loop ends at the first text that does not yield five numbers.
  for (const char* p = d.c_str(); std::sscanf(p, "M%d,%dh%dv%dh-%dz", &x, &y, &w, &h, &back) == 5;) {
    ASSERT_EQ(h, s);
    ASSERT_EQ(back, w);
    // With no negative values the sum is zero only if each remainder is, so one check shows that
    // position and width lie on the module grid.
    ASSERT_EQ(x % s + y % s + w % s, 0);
    for (int i = 0; i < w / s; ++i) ++dark[y / s][x / s + i];
    p = std::strchr(p, 'z') + 1;
  }
  // Shifts by the quiet zone, so (0, 0) is the symbol's own corner and indexes from -4 to n + 3
  // are valid.
  auto at = [&](int row, int col) { return dark[row + 4][col + 4]; };
  for (int r = -4; r < n + 4; ++r)
    for (int c = -4; c < n + 4; ++c) {
      const bool quiet = r < 0 || c < 0 || r >= n || c >= n;
      if (quiet) ASSERT_EQ(at(r, c), 0) << r << "," << c;
      else ASSERT_LE(at(r, c), 1) << "each module drawn at most once";
    }
  // A finder pattern is a dark 7 by 7 ring, a light ring inside it and a dark 3 by 3 core: (0, 3)
  // and (3, 3) are dark, (1, 1) is light.
  auto finder = [&](int r0, int c0) {
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 7; ++c) {
        const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
        const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
        EXPECT_EQ(at(r0 + r, c0 + c), ring || core ? 1 : 0) << r0 + r << "," << c0 + c;
      }
  };
  // Three corners have the pattern; the bottom right one has none, which is how a reader tells the
  // orientation.
  finder(0, 0);
  finder(0, n - 7);
  finder(n - 7, 0);
  // The timing lines run along row 6 and column 6 between the finder patterns, dark at even
  // positions. The bounds leave out the 7 finder modules and the light separator at each end.
  for (int i = 8; i < n - 8; ++i) {
    EXPECT_EQ(at(6, i), i % 2 == 0 ? 1 : 0);
    EXPECT_EQ(at(i, 6), i % 2 == 0 ? 1 : 0);
  }
}

TEST(QrCode, DataUrls) {
  const std::string url = qr_code_data_url("hello");
  const std::string prefix = "data:image/svg+xml;base64,";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  auto svg = util::text::base64_decode(url.substr(prefix.size()));
  ASSERT_TRUE(svg.ok());
  EXPECT_EQ(*svg, qr_svg("hello")->svg);

  // Text that does not fit gives a fixed, empty text/plain URL instead of an error. The limit is
  // exact: 2331 bytes still made a symbol above, while 2332 gets this URL and an empty result from
  // qr_svg.
  EXPECT_EQ(qr_code_data_url(std::string(3000, 'a')), "data:text/plain;base64,");
  EXPECT_EQ(qr_code_data_url(std::string(2332, 'a')), "data:text/plain;base64,");
  EXPECT_FALSE(qr_svg(std::string(2332, 'a')));
}

}  // namespace
}  // namespace zephlin::node_tools
