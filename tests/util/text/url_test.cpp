#include "util/text/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephlin::util::text {
namespace {

const char* kind_name(HostKind k) {
  switch (k) {
    case HostKind::none: return "none";
    case HostKind::empty: return "empty";
    case HostKind::domain: return "domain";
    case HostKind::ipv4: return "ipv4";
    case HostKind::ipv6: return "ipv6";
    case HostKind::opaque: return "opaque";
  }
  return "?";
}

template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, std::string>) return *v;
  else return std::to_string(*v);
}

// Every member in one line, so a table row shows the whole parse at a glance.
std::string describe(const Url& u) {
  return "user=" + u.username + " pass=" + u.password + " host=" + opt(u.host) + " (" + kind_name(u.host_kind) +
         ") port=" + opt(u.port) + " written=" + opt(u.written_port) + " path=" + u.path +
         (u.opaque_path ? " (opaque)" : "") + " query=" + opt(u.query) + " frag=" + opt(u.fragment);
}

struct ParseCase {
  std::string input;
  std::string href;
  std::string fields;
};

TEST(UrlParse, SpecialSchemes) {
  const std::vector<ParseCase> cases = {
      {"HTTP://Example.COM/a/../b?x=1#f", "http://example.com/b?x=1#f",
       "user= pass= host=example.com (domain) port=- written=- path=/b query=x=1 frag=f"},
      {"http://example.com", "http://example.com/",
       "user= pass= host=example.com (domain) port=- written=- path=/ query=- frag=-"},
      {"https://h:8443", "https://h:8443/", "user= pass= host=h (domain) port=8443 written=8443 path=/ query=- frag=-"},
      // The default port is dropped, but what was written stays visible.
      {"http://h:80/", "http://h/", "user= pass= host=h (domain) port=- written=80 path=/ query=- frag=-"},
      {"https://h:0443", "https://h/", "user= pass= host=h (domain) port=- written=443 path=/ query=- frag=-"},
      {"wss://h:443", "wss://h/", "user= pass= host=h (domain) port=- written=443 path=/ query=- frag=-"},
      {"https://h:80", "https://h:80/", "user= pass= host=h (domain) port=80 written=80 path=/ query=- frag=-"},
      {"http://h:/", "http://h/", "user= pass= host=h (domain) port=- written=- path=/ query=- frag=-"},
      {"http://user:pa:ss@host/", "http://user:pa%3Ass@host/",
       "user=user pass=pa%3Ass host=host (domain) port=- written=- path=/ query=- frag=-"},
      {"http://a@b@host/", "http://a%40b@host/",
       "user=a%40b pass= host=host (domain) port=- written=- path=/ query=- frag=-"},
      {"http://:@host/", "http://host/", "user= pass= host=host (domain) port=- written=- path=/ query=- frag=-"},
      {"http:example.com/x", "http://example.com/x",
       "user= pass= host=example.com (domain) port=- written=- path=/x query=- frag=-"},
      {"http:\\\\h\\a\\b", "http://h/a/b", "user= pass= host=h (domain) port=- written=- path=/a/b query=- frag=-"},
      {"  http://h/a\tb\n  ", "http://h/ab", "user= pass= host=h (domain) port=- written=- path=/ab query=- frag=-"},
      {"http://h/a%2e/b/%2E%2E/./c/.", "http://h/a%2e/c/",
       "user= pass= host=h (domain) port=- written=- path=/a%2e/c/ query=- frag=-"},
      {"http://h/p q/ä?ä 'x#ä `", "http://h/p%20q/%C3%A4?%C3%A4%20%27x#%C3%A4%20%60",
       "user= pass= host=h (domain) port=- written=- path=/p%20q/%C3%A4 query=%C3%A4%20%27x frag=%C3%A4%20%60"},
      {"http://h?", "http://h/?", "user= pass= host=h (domain) port=- written=- path=/ query= frag=-"},
      {"http://h#", "http://h/#", "user= pass= host=h (domain) port=- written=- path=/ query=- frag="},
  };
  for (const auto& c : cases) {
    const auto u = parse_url(c.input);
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
    EXPECT_EQ(describe(*u), c.fields) << c.input;
  }
}

struct HostCase {
  std::string input;
  std::string host;  // "ERR:<message>" for a failure
};

TEST(UrlParse, SpecialHosts) {
  const std::vector<HostCase> cases = {
      // IPv4 numbers in every form the standard reads.
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0300.0250.0.1", "192.168.0.1"},
      {"http://3232235777", "192.168.1.1"},
      {"http://4294967295", "255.255.255.255"},
      {"http://1.2.3.4.", "1.2.3.4"},
      {"http://0x.0", "0.0.0.0"},
      {"http://%30%78%37%66.1", "127.0.0.1"},
      {"http://256.0.0.1", "ERR:invalid IPv4 address"},
      {"http://0x100000000", "ERR:invalid IPv4 address"},
      {"http://1.2.3.4.5", "ERR:invalid IPv4 address"},
      {"http://1.2.3.09", "ERR:invalid IPv4 address"},
      {"http://foo.09", "ERR:invalid IPv4 address"},
      {"http://foo.0x", "ERR:invalid IPv4 address"},
      {"http://1.2.3.4x", "1.2.3.4x"},
      {"http://a.b.c.d.e", "a.b.c.d.e"},
      // IPv6, serialised compressed and in lower case.
      {"http://[::1]:8080/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"http://[1:2:3:4:5:6:7:0]", "[1:2:3:4:5:6:7:0]"},
      {"http://[::]", "[::]"},
      {"http://[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
      {"http://[1:2:3:4:5:6:7:8:9]", "ERR:invalid IPv6 address"},
      {"http://[1::2::3]", "ERR:invalid IPv6 address"},
      {"http://[:1]", "ERR:invalid IPv6 address"},
      {"http://[1:]", "ERR:invalid IPv6 address"},
      {"http://[::1", "ERR:invalid IPv6 address"},
      {"http://[::1.2.3]", "ERR:invalid IPv6 address"},
      {"http://[::01.2.3.4]", "ERR:invalid IPv6 address"},
      {"http://[12345::]", "ERR:invalid IPv6 address"},
      // Domains: percent-decoded, mapped and converted by UTS 46.
      {"http://ex%41mple.com", "example.com"},
      {"http://münchen.de/", "xn--mnchen-3ya.de"},
      {"http://例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {"http://faß.de", "xn--fa-hia.de"},
      {"http://Ｇｏ.com", "go.com"},
      {"http://a.b\xC2\xAD", "a.b"},
      {"http://a\xE3\x80\x82" "b", "a.b"},
      {"http://xn--MNCHEN-3ya.de", "xn--mnchen-3ya.de"},
      {"http://-a-.com", "-a-.com"},
      {"http://a..b.", "a..b."},
      {"http://xn--a.com", "ERR:invalid international domain name"},
      {"http://a\xE2\x80\x8D" "b.com", "ERR:invalid international domain name"},
      {"http://%ff.com", "ERR:invalid international domain name"},
      {"http://a b/", "ERR:invalid domain character"},
      {"http://a%2Fb", "ERR:invalid domain character"},
      {"http://a%00b", "ERR:invalid domain character"},
      {"http://a<b", "ERR:invalid domain character"},
  };
  for (const auto& c : cases) {
    const auto u = parse_url(c.input);
    if (c.host.rfind("ERR:", 0) == 0) {
      ASSERT_FALSE(u.ok()) << c.input << " gave " << u->href();
      EXPECT_EQ(u.error(), c.host.substr(4)) << c.input;
    } else {
      ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
      EXPECT_EQ(u->host_text(), c.host) << c.input;
    }
  }
}

TEST(UrlParse, OtherSchemesKeepOpaqueHosts) {
  const std::vector<ParseCase> cases = {
      {"VLESS://uuid@Example.com:443?type=ws&security=tls#名字",
       "vless://uuid@Example.com:443?type=ws&security=tls#%E5%90%8D%E5%AD%97",
       "user=uuid pass= host=Example.com (opaque) port=443 written=443 path= query=type=ws&security=tls "
       "frag=%E5%90%8D%E5%AD%97"},
      // "=" belongs to the userinfo set: base64 user information arrives escaped.
      {"ss://YWVzOnB3==@1.2.3.4:8388/?plugin=x#n", "ss://YWVzOnB3%3D%3D@1.2.3.4:8388/?plugin=x#n",
       "user=YWVzOnB3%3D%3D pass= host=1.2.3.4 (opaque) port=8388 written=8388 path=/ query=plugin=x frag=n"},
      {"trojan://p%40ss@host:443", "trojan://p%40ss@host:443",
       "user=p%40ss pass= host=host (opaque) port=443 written=443 path= query=- frag=-"},
      {"socks5://u:p@[2001:DB8::1]:1080", "socks5://u:p@[2001:db8::1]:1080",
       "user=u pass=p host=[2001:db8::1] (ipv6) port=1080 written=1080 path= query=- frag=-"},
      {"tuic://a@b@h", "tuic://a%40b@h", "user=a%40b pass= host=h (opaque) port=- written=- path= query=- frag=-"},
      {"hy2://pw@例子.com?x='", "hy2://pw@%E4%BE%8B%E5%AD%90.com?x='",
       "user=pw pass= host=%E4%BE%8B%E5%AD%90.com (opaque) port=- written=- path= query=x=' frag=-"},
      {"vmess://eyJhIjoxfQ==", "vmess://eyJhIjoxfQ==",
       "user= pass= host=eyJhIjoxfQ== (opaque) port=- written=- path= query=- frag=-"},
      {"sc://h/a/../b\\c", "sc://h/b\\c", "user= pass= host=h (opaque) port=- written=- path=/b\\c query=- frag=-"},
      {"sc://h?q#f", "sc://h?q#f", "user= pass= host=h (opaque) port=- written=- path= query=q frag=f"},
      {"sc:///p", "sc:///p", "user= pass= host= (empty) port=- written=- path=/p query=- frag=-"},
      {"sc:/a/b", "sc:/a/b", "user= pass= host=- (none) port=- written=- path=/a/b query=- frag=-"},
      {"sc:/.//x", "sc:/.//x", "user= pass= host=- (none) port=- written=- path=//x query=- frag=-"},
      {"mailto:a@b?s=1", "mailto:a@b?s=1", "user= pass= host=- (none) port=- written=- path=a@b (opaque) query=s=1 frag=-"},
      {"sc:", "sc:", "user= pass= host=- (none) port=- written=- path= (opaque) query=- frag=-"},
      {"file:///C|/../x", "file:///C:/x", "user= pass= host= (empty) port=- written=- path=/C:/x query=- frag=-"},
      {"file://localhost/etc", "file:///etc", "user= pass= host= (empty) port=- written=- path=/etc query=- frag=-"},
      {"file://Host/x", "file://host/x", "user= pass= host=host (domain) port=- written=- path=/x query=- frag=-"},
  };
  for (const auto& c : cases) {
    const auto u = parse_url(c.input);
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
    EXPECT_EQ(describe(*u), c.fields) << c.input;
  }
}

TEST(UrlParse, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "missing scheme"},
      {"example.com/x", "missing scheme"},
      {"1http://a", "missing scheme"},
      {"://a", "missing scheme"},
      {"http://", "empty host"},
      {"http://?x", "empty host"},
      {"http://#", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80", "empty host"},
      {"sc://@:1", "empty host"},
      {"http://h:65536", "invalid port number"},
      {"http://h:99999999999999999999", "invalid port number"},
      {"http://h:8a", "invalid port number"},
      {"sc://h:-1", "invalid port number"},
      {"sc://a b", "invalid host character"},
      {"sc://a<b", "invalid host character"},
  };
  for (const auto& [input, message] : cases) {
    const auto u = parse_url(input);
    ASSERT_FALSE(u.ok()) << input << " gave " << u->href();
    EXPECT_EQ(u.error(), message) << input;
  }
}

TEST(UrlParse, PortOrDefault) {
  const std::vector<std::tuple<std::string, std::optional<std::uint16_t>>> cases = {
      {"http://h", 80}, {"http://h:8080", 8080}, {"https://h", 443}, {"ftp://h", 21}, {"vless://h", std::nullopt},
      {"vless://h:1", 1},
  };
  for (const auto& [input, port] : cases) {
    const auto u = parse_url(input);
    ASSERT_TRUE(u.ok()) << input;
    EXPECT_EQ(u->port_or_default(), port) << input;
  }
}

TEST(UrlQuery, FormUrlencodedPairs) {
  struct Case {
    std::string query;
    QueryPairs pairs;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a=%zz%4", {{"a", "%zz%4"}}},
      {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
      {"%E4%BD%A0=%E5%A5%BD", {{"你", "好"}}},
      {"type=ws&type=grpc", {{"type", "ws"}, {"type", "grpc"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.query), c.pairs) << c.query;

  const auto u = parse_url("vless://id@h:1?spx=%2F&sni=a+b#x");
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(u->query);
  EXPECT_EQ(parse_form_urlencoded(*u->query), (QueryPairs{{"spx", "/"}, {"sni", "a b"}}));
  EXPECT_FALSE(parse_url("vless://id@h:1")->query);
}

TEST(PercentEncoding, Sets) {
  const std::string input = " \"#$%&'+,/:;<=>?@[\\]^`{|}~\x7F" "a\xC3\xA9";
  const std::vector<std::pair<PercentEncodeSet, std::string>> cases = {
      {PercentEncodeSet::c0_control, " \"#$%&'+,/:;<=>?@[\\]^`{|}~%7Fa%C3%A9"},
      {PercentEncodeSet::fragment, "%20%22#$%&'+,/:;%3C=%3E?@[\\]^%60{|}~%7Fa%C3%A9"},
      {PercentEncodeSet::query, "%20%22%23$%&'+,/:;%3C=%3E?@[\\]^`{|}~%7Fa%C3%A9"},
      {PercentEncodeSet::special_query, "%20%22%23$%&%27+,/:;%3C=%3E?@[\\]^`{|}~%7Fa%C3%A9"},
      {PercentEncodeSet::path, "%20%22%23$%&'+,/:;%3C=%3E%3F@[\\]^%60%7B|%7D~%7Fa%C3%A9"},
      {PercentEncodeSet::userinfo, "%20%22%23$%&'+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~%7Fa%C3%A9"},
      {PercentEncodeSet::component,
       "%20%22%23%24%25%26'%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~%7Fa%C3%A9"},
  };
  for (const auto& [set, expected] : cases) EXPECT_EQ(percent_encode(input, set), expected) << static_cast<int>(set);
}

TEST(PercentEncoding, DecodeLossy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%40b", "a@b"},
      {"%e4%BD%a0", "你"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%zz", "%zz"},
      {"a+b", "a+b"},
      {"%FF%41", "\xEF\xBF\xBD" "A"},
      {"%E4%BD", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xC3", "caf\xEF\xBF\xBD"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percent_decode_lossy(input), expected) << input;
  // Texts short and long (past what is decoded on the stack) decode alike.
  for (const auto& [input, expected] : cases)
    for (std::size_t pad : {250u, 256u, 300u}) {
      const std::string fill(pad, 'x');
      EXPECT_EQ(percent_decode_lossy(fill + input), fill + expected) << pad << " " << input;
    }
  EXPECT_EQ(percent_decode("%FF%00"), std::string("\xFF\x00", 2));
}

}  // namespace
}  // namespace zephlin::util::text
