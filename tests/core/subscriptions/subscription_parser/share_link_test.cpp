#include "core/subscriptions/subscription_parser/share_link.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/subscriptions/subscription_parser/node_expect.hpp"
#include "util/text/base64.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::text::Base64Alphabet;
using util::text::base64_encode;

std::string b64(std::string_view s, bool url_safe = false, bool pad = true) {
  return base64_encode(s, url_safe ? Base64Alphabet::url_safe : Base64Alphabet::standard, pad);
}

struct LinkCase {
  std::string what;
  std::string link;
  std::string expected;  // JSON of the node's members; empty: no node
};

// Shadowsocks in both forms, and how user information is decoded per type.
std::vector<LinkCase> credential_cases() {
  return {
      {"ss user info base64 without padding",
       "ss://" + b64("aes-256-gcm:pa:ss", true, false) + "@1.2.3.4:8388#My%20Node",
       R"({"name":"My Node","type":"shadowsocks","server":"1.2.3.4","port":8388,"method":"aes-256-gcm",
           "password":"pa:ss"})"},
      {"ss whole link base64", "ss://" + b64("aes-256-gcm:pa:ss@1.2.3.4:8388") + "#My%20Node",
       R"({"name":"My Node","type":"shadowsocks","server":"1.2.3.4","port":8388,"method":"aes-256-gcm",
           "password":"pa:ss"})"},
      {"ss whole link keeps its query", "ss://" + b64("chacha20-ietf-poly1305:pw@h.example:9000") + "?plugin=obfs",
       R"({"name":"h.example:9000","type":"shadowsocks","server":"h.example","port":9000,
           "method":"chacha20-ietf-poly1305","password":"pw"})"},
      {"ss plain form decodes escapes", "ss://aes-128-gcm:p%40ss@h.example:443#n",
       R"({"name":"n","type":"shadowsocks","server":"h.example","port":443,"method":"aes-128-gcm","password":"p@ss"})"},
      {"trojan decodes escapes", "trojan://p%40ss@h.example:443#n",
       R"({"name":"n","type":"trojan","server":"h.example","port":443,"password":"p@ss"})"},
      {"ss base64 without colon", "ss://" + b64("nocolon", true, false) + "@h.example:8388",
       R"({"name":"h.example:8388","type":"shadowsocks","server":"h.example","port":8388})"},
      {"shadowsocks scheme alias", "shadowsocks://" + b64("rc4-md5:x") + "@h.example:1#a",
       R"({"name":"a","type":"shadowsocks","server":"h.example","port":1,"method":"rc4-md5","password":"x"})"},
      {"tuic default port", "tuic://uid:pw@h.example",
       R"({"name":"h.example:1080","type":"tuic","server":"h.example","port":1080,"uuid":"uid","password":"pw"})"},
      {"tuic password only", "tuic://:pw@h.example:5",
       R"({"name":"h.example:5","type":"tuic","server":"h.example","port":5,"password":"pw"})"},
      {"trojan default port", "trojan://pw@h.example",
       R"({"name":"h.example:443","type":"trojan","server":"h.example","port":443,"password":"pw"})"},
      {"trojan password part when user is empty", "trojan://:secret@h.example:1",
       R"({"name":"h.example:1","type":"trojan","server":"h.example","port":1,"password":"secret"})"},
      {"socks5 with IPv6 host", "socks5://alice:s3cret@[2001:db8::1]:1080#s",
       R"({"name":"s","type":"socks","server":"[2001:db8::1]","port":1080,"uuid":"alice","password":"s3cret"})"},
      {"socks without credentials", "socks://h.example:1080",
       R"({"name":"h.example:1080","type":"socks","server":"h.example","port":1080})"},
      {"naive user and password", "naive://bob:pw@h.example:8443",
       R"({"name":"h.example:8443","type":"naive","server":"h.example","port":8443,"uuid":"bob","password":"pw"})"},
      {"naive's own client form", "naive+https://bob:pw@h.example#N",
       R"({"name":"N","type":"naive","server":"h.example","port":443,"uuid":"bob","password":"pw"})"},
      {"shadowtls user part", "shadowtls://pw@h.example:443",
       R"({"name":"h.example:443","type":"shadowtls","server":"h.example","port":443,"password":"pw"})"},
      {"wireguard carries its private key", "wireguard://key@h.example:51820",
       R"({"name":"h.example:51820","type":"wireguard","server":"h.example","port":51820,"password":"key"})"},
      {"anytls user part", "anytls://pw@h.example:443",
       R"({"name":"h.example:443","type":"anytls","server":"h.example","port":443,"password":"pw"})"},
      {"vless empty user gives empty uuid", "vless://@h.example:443",
       R"({"name":"h.example:443","type":"vless","server":"h.example","port":443,"uuid":""})"},
      {"scheme in capitals", "VLESS://u@h.example:1",
       R"({"name":"h.example:1","type":"vless","server":"h.example","port":1,"uuid":"u"})"},
  };
}

// Query members: TLS, Reality, transport, Hysteria.
std::vector<LinkCase> query_cases() {
  return {
      {"vless reality", "vless://u@h.example:443?security=reality&pbk=KEY&sid=ab12&spx=%2F&flow=xtls-rprx-vision&fp=chrome",
       R"({"name":"h.example:443","type":"vless","server":"h.example","port":443,"uuid":"u","flow":"xtls-rprx-vision",
           "tls":true,"fingerprint":"chrome","reality":{"publicKey":"KEY","shortId":"ab12","spiderX":"/"}})"},
      {"vless tls has no reality", "vless://u@h.example:443?security=tls&pbk=KEY",
       R"({"name":"h.example:443","type":"vless","server":"h.example","port":443,"uuid":"u","tls":true})"},
      {"other security value and sni", "vless://u@h.example:443?security=none&sni=s.example",
       R"({"name":"h.example:443","type":"vless","server":"h.example","port":443,"uuid":"u","sni":"s.example"})"},
      {"sni alone turns tls on", "trojan://pw@h.example:443?sni=s.example",
       R"({"name":"h.example:443","type":"trojan","server":"h.example","port":443,"password":"pw","sni":"s.example",
           "tls":true})"},
      {"empty sni counts as missing", "trojan://pw@h.example:443?sni=&peer=p.example",
       R"({"name":"h.example:443","type":"trojan","server":"h.example","port":443,"password":"pw","sni":"p.example"})"},
      {"transport members", "vless://u@h.example:443?network=ws&path=%2Fws%3Fed%3D2048&fingerprint=firefox",
       R"({"name":"h.example:443","type":"vless","server":"h.example","port":443,"uuid":"u","network":"ws",
           "path":"/ws?ed=2048","fingerprint":"firefox"})"},
      {"first non-empty type wins", "vless://u@h.example:443?type=&type=ws&type=grpc",
       R"({"name":"h.example:443","type":"vless","server":"h.example","port":443,"uuid":"u","network":"ws",
           "raw":{"type":"grpc"}})"},
      {"raw keeps every parameter decoded", "trojan://pw@h.example:443?a=1&b=x+y&c=%E4%BD%A0&d=",
       R"({"name":"h.example:443","type":"trojan","server":"h.example","port":443,"password":"pw",
           "raw":{"a":"1","b":"x y","c":"你","d":""}})"},
      {"no query gives empty raw", "trojan://pw@h.example:443",
       R"({"name":"h.example:443","type":"trojan","server":"h.example","port":443,"password":"pw","raw":{}})"},
      {"hysteria2 bandwidth with a unit", "hy2://pw@h.example:443?up=100%20mbps&down=%2B50&obfs=salamander&obfs_password=op",
       R"({"name":"h.example:443","type":"hysteria2","server":"h.example","port":443,"password":"pw",
           "hysteria":{"downMbps":50,"obfs":"salamander","obfsPassword":"op"}})"},
      {"hysteria2 upmbps before up, no fallback on failure", "hysteria2://pw@h.example:443?upmbps=x&up=10&downmbps=20",
       R"({"name":"h.example:443","type":"hysteria2","server":"h.example","port":443,"password":"pw",
           "hysteria":{"downMbps":20}})"},
      {"hysteria2 without query", "hysteria2://pw@h.example:443",
       R"({"name":"h.example:443","type":"hysteria2","server":"h.example","port":443,"password":"pw","hysteria":{}})"},
      {"hysteria auth parameter", "hysteria://h.example:443?auth=tok&upmbps=30&obfs-password=a&obfs_password=b",
       R"({"name":"h.example:443","type":"hysteria","server":"h.example","port":443,"password":"tok",
           "hysteria":{"upMbps":30,"obfsPassword":"a"}})"},
      {"hy1 alias", "hy1://u@h.example:1", R"({"name":"h.example:1","type":"hysteria","server":"h.example","port":1,
           "password":"u","hysteria":{}})"},
      {"parameter names decoded before they are matched",
       "vless://u@h.example:443?s%6Ei=s.example&%74ype=ws&fl%6Fw=f&path=%2Fa+b&ty+pe=grpc&security+=tls",
       R"({"name":"h.example:443","type":"vless","server":"h.example","port":443,"uuid":"u","sni":"s.example",
           "tls":true,"network":"ws","flow":"f","path":"/a b"})"},
      {"trojan gets no hysteria", "trojan://pw@h.example:443?up=10",
       R"({"name":"h.example:443","type":"trojan","server":"h.example","port":443,"password":"pw"})"},
  };
}

// Hosts, ports, names and links that give no node.
std::vector<LinkCase> endpoint_cases() {
  return {
      {"http lower-cases and keeps an explicit port 80", "http://User:PW@Proxy.EXAMPLE:80",
       R"({"name":"proxy.example:80","type":"http","server":"proxy.example","port":80,"uuid":"User","password":"PW"})"},
      {"http without port takes 80", "http://proxy.example",
       R"({"name":"proxy.example:80","type":"http","server":"proxy.example","port":80})"},
      {"socks without port takes 1080", "socks://h.example",
       R"({"name":"h.example:1080","type":"socks","server":"h.example","port":1080})"},
      {"socks5 without port takes 1080", "socks5://h.example#s",
       R"({"name":"s","type":"socks","server":"h.example","port":1080})"},
      {"a web page is not a proxy", "http://example.com/sub", ""},
      {"a web page with a query is not a proxy", "http://example.com/?token=1", ""},
      {"http internationalised name", "http://b%C3%BCcher.example:8080",
       R"({"name":"xn--bcher-kva.example:8080","type":"http","server":"xn--bcher-kva.example","port":8080})"},
      {"http IPv4 number form", "http://0x7f.1:3128",
       R"({"name":"127.0.0.1:3128","type":"http","server":"127.0.0.1","port":3128})"},
      {"fragment is percent-decoded", "trojan://pw@h.example:443#%E9%A6%99%E6%B8%AF%2001",
       R"({"name":"香港 01","type":"trojan","server":"h.example","port":443,"password":"pw"})"},
      {"empty fragment falls back", "trojan://pw@[::1]:443#",
       R"({"name":"[::1]:443","type":"trojan","server":"[::1]","port":443,"password":"pw"})"},
      {"opaque host keeps its case", "vless://u@Host.Example:2",
       R"({"name":"Host.Example:2","type":"vless","server":"Host.Example","port":2,"uuid":"u"})"},
      {"https is not a proxy scheme", "https://h.example:443", ""},
      {"vmess does not reach the url reader", "vmess://u@h.example:443", ""},
      {"unknown scheme", "ftp://h.example", ""},
      {"not a url", "just text", ""},
      {"port zero", "trojan://pw@h.example:0", ""},
      {"port above 65535", "trojan://pw@h.example:65536", ""},
      {"no host", "trojan:pw", ""},
      {"empty host", "socks5://u@:1080", ""},
  };
}

// Links as the share-link and URI-scheme documents write them.
std::vector<LinkCase> documented_cases() {
  return {
      // gRPC service names, Host headers, xtls.
      {"vless grpc serviceName", "vless://b0dd64e4-0fbd-4038-9139-d1f32a68a0dc@qv2ray.net:3279?security=tls&type=grpc"
                                 "&serviceName=GunService&mode=gun&sni=qv2ray.net#VLESSgRPC",
       R"({"name":"VLESSgRPC","type":"vless","server":"qv2ray.net","port":3279,"uuid":"b0dd64e4-0fbd-4038-9139-d1f32a68a0dc",
           "network":"grpc","serviceName":"GunService","tls":true,"sni":"qv2ray.net"})"},
      {"trojan grpc serviceName", "trojan://pw@h.example:443?security=tls&type=grpc&serviceName=svc#t",
       R"({"name":"t","type":"trojan","server":"h.example","port":443,"password":"pw","network":"grpc","serviceName":"svc",
           "tls":true})"},
      {"ws host over tls is header and sni", "vless://399ce595-894d-4d40-add1-7d87f1a3bd10@qv2ray.net:50288?type=ws"
                                             "&security=tls&host=cdn.example&path=%2Fsomewhere#VLESSWSTLS",
       R"({"name":"VLESSWSTLS","type":"vless","server":"qv2ray.net","port":50288,"uuid":"399ce595-894d-4d40-add1-7d87f1a3bd10",
           "network":"ws","path":"/somewhere","headers":{"Host":"cdn.example"},"tls":true,"sni":"cdn.example"})"},
      {"sni given beside host", "trojan://pw@h.example:443?type=httpupgrade&host=cdn.example&sni=s.example",
       R"({"name":"h.example:443","type":"trojan","server":"h.example","port":443,"password":"pw","network":"httpupgrade",
           "headers":{"Host":"cdn.example"},"tls":true,"sni":"s.example"})"},
      {"host without tls is no sni", "vless://u@h.example:80?type=http&host=cdn.example&security=none",
       R"({"name":"h.example:80","type":"vless","server":"h.example","port":80,"uuid":"u","network":"http",
           "headers":{"Host":"cdn.example"}})"},
      {"host on tcp is no header", "vless://u@h.example:443?type=tcp&host=cdn.example&security=tls",
       R"({"name":"h.example:443","type":"vless","server":"h.example","port":443,"uuid":"u","network":"tcp","tls":true,
           "sni":"cdn.example"})"},
      {"xtls is tls", "vless://u@h.example:443?security=xtls&flow=xtls-rprx-direct",
       R"({"name":"h.example:443","type":"vless","server":"h.example","port":443,"uuid":"u","flow":"xtls-rprx-direct",
           "tls":true})"},
      // Hysteria version 1.
      {"hysteria obfsParam", "hysteria://host.example:443?protocol=udp&auth=123456&peer=sni.domain&insecure=1&upmbps=100"
                             "&downmbps=100&alpn=hysteria&obfs=xplus&obfsParam=123456#remarks",
       R"({"name":"remarks","type":"hysteria","server":"host.example","port":443,"password":"123456","sni":"sni.domain",
           "hysteria":{"upMbps":100,"downMbps":100,"obfs":"xplus","obfsPassword":"123456"}})"},
      // Hysteria2.
      {"hysteria2 document example", "hysteria2://letmein@example.com/?insecure=1&obfs=salamander&obfs-password=gawrgura"
                                     "&pinSHA256=deadbeef&sni=real.example.com",
       R"({"name":"example.com:443","type":"hysteria2","server":"example.com","port":443,"password":"letmein",
           "sni":"real.example.com","tls":true,"hysteria":{"obfs":"salamander","obfsPassword":"gawrgura"}})"},
      {"hysteria2 userpass", "hysteria2://user:pass@example.com:443/",
       R"({"name":"example.com:443","type":"hysteria2","server":"example.com","port":443,"password":"user:pass","hysteria":{}})"},
      {"hysteria2 port list", "hysteria2://letmein@example.com:123,5000-6000/?insecure=1#hop",
       R"({"name":"hop","type":"hysteria2","server":"example.com","port":123,"password":"letmein","hysteria":{},
           "extra":{"server_ports":["123:123","5000:6000"]}})"},
      {"nameless port list names them all", "hysteria2://letmein@host:123,5000-6000/?insecure=1",
       R"({"name":"host:123,5000-6000","type":"hysteria2","server":"host","port":123,"password":"letmein","hysteria":{},
           "extra":{"server_ports":["123:123","5000:6000"]}})"},
      {"hy2 port range first", "hy2://pw@[2001:db8::1]:20000-30000?sni=s.example",
       R"({"name":"[2001:db8::1]:20000-30000","type":"hysteria2","server":"[2001:db8::1]","port":20000,"password":"pw",
           "sni":"s.example","tls":true,"hysteria":{},"extra":{"server_ports":["20000:30000"]}})"},
      {"hysteria2 port list that does not read", "hysteria2://pw@example.com:5000-x/", ""},
      // Shadowsocks, both forms of the SIP002 document and the whole-link base64 form.
      {"SIP002 base64 user info", "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#Example1",
       R"({"name":"Example1","type":"shadowsocks","server":"192.168.100.1","port":8888,"method":"aes-128-gcm","password":"test"})"},
      {"SIP002 plugin", "ss://cmM0LW1kNTpwYXNzd2Q@192.168.100.1:8888/?plugin=obfs-local%3Bobfs%3Dhttp#Example2",
       R"({"name":"Example2","type":"shadowsocks","server":"192.168.100.1","port":8888,"method":"rc4-md5","password":"passwd",
           "raw":{"plugin":"obfs-local;obfs=http"}})"},
      {"SIP002 percent-encoded 2022 key", "ss://2022-blake3-aes-256-gcm:YctPZ6U7xPPcU%2Bgp3u%2BF9xhpwtjkLZvQoQQ5jEXB5Mc%3D"
                                          "@192.168.100.1:8888#Example3",
       R"({"name":"Example3","type":"shadowsocks","server":"192.168.100.1","port":8888,"method":"2022-blake3-aes-256-gcm",
           "password":"YctPZ6U7xPPcU+gp3u+F9xhpwtjkLZvQoQQ5jEXB5Mc="})"},
      {"whole-link base64 with @ : / # in the password", "ss://" + b64("aes-256-gcm:p@s:s/w#rd@h.example:8388") + "#n",
       R"({"name":"n","type":"shadowsocks","server":"h.example","port":8388,"method":"aes-256-gcm","password":"p@s:s/w#rd"})"},
      {"whole-link base64 with an IPv6 host", "ss://" + b64("chacha20-ietf-poly1305:a@b@[2001:db8::2]:443"),
       R"({"name":"[2001:db8::2]:443","type":"shadowsocks","server":"[2001:db8::2]","port":443,
           "method":"chacha20-ietf-poly1305","password":"a@b"})"},
      // Percent-encoded user information.
      {"trojan p%40ss", "trojan://p%40ss@h.example:443", R"({"name":"h.example:443","type":"trojan","server":"h.example",
           "port":443,"password":"p@ss"})"},
      {"hysteria2 encoded password", "hysteria2://p%40ss%3Aw%2F%23%20%E5%AF%86@h.example:443",
       R"({"name":"h.example:443","type":"hysteria2","server":"h.example","port":443,"password":"p@ss:w/# 密","hysteria":{}})"},
      {"tuic encoded uuid and password", "tuic://%61bc:p%40ss@h.example:443",
       R"({"name":"h.example:443","type":"tuic","server":"h.example","port":443,"uuid":"abc","password":"p@ss"})"},
      {"vless encoded user", "vless://%75-1@h.example:443", R"({"name":"h.example:443","type":"vless","server":"h.example",
           "port":443,"uuid":"u-1"})"},
      {"socks encoded user name", "socks5://al%20ice:p%3Aw@h.example:1080",
       R"({"name":"h.example:1080","type":"socks","server":"h.example","port":1080,"uuid":"al ice","password":"p:w"})"},
  };
}

void run_cases(const std::vector<LinkCase>& cases) {
  for (const LinkCase& c : cases) {
    auto n = parse_uri_link(c.link, "sub");
    if (c.expected.empty()) {
      EXPECT_FALSE(n.ok()) << c.what << ": " << c.link;
      continue;
    }
    ASSERT_TRUE(n.ok()) << c.what << ": " << c.link;
    test::expect_node(*n, c.expected, c.what);
    EXPECT_EQ(n->source, "sub") << c.what;
  }
}

TEST(ShareLinkReader, CredentialsByType) { run_cases(credential_cases()); }
TEST(ShareLinkReader, QueryMembers) { run_cases(query_cases()); }
TEST(ShareLinkReader, HostsPortsAndRefusals) { run_cases(endpoint_cases()); }
TEST(ShareLinkReader, DocumentedForms) { run_cases(documented_cases()); }

// Links of every shape, read where they lie when they have the plain share-link shape and by the general
// URL parser otherwise, against the general parser alone: node, refusal and its reason must agree.
TEST(ShareLinkReader, PlainSplitAgreesWithTheGeneralParser) {
  const std::string ss_user = b64("aes-256-gcm:p4ss", true, false);
  const std::vector<std::string> links = {
      // Every scheme, ordinary links.
      "vless://b0dd64e4-0fbd-4038-9139-d1f32a68a0dc@node1.example.net:443?encryption=none&flow=xtls-rprx-vision"
      "&security=reality&sni=www.example.com&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba8"
      "&spx=%2F&type=tcp#SG%2001%20%E6%96%B0%E5%8A%A0%E5%9D%A1",
      "trojan://pw@h.example:443?security=tls&sni=h.example&type=ws&path=%2Fws&host=cdn.example#US%2001",
      "ss://" + ss_user + "@h.example:8388#JP",
      "ss://aes-128-gcm:p%40ss@h.example:443/?plugin=obfs-local%3Bobfs%3Dhttp#n",
      "ss://" + b64("aes-256-gcm:p@s:s/w#rd@h.example:8388") + "#whole",
      "shadowsocks://" + b64("rc4-md5:x") + "@h.example:1#a",
      "hy2://pw@h.example:443?sni=s.example&obfs=salamander&obfs-password=op&up=100%20mbps&down=50",
      "hysteria2://user:pass@example.com:443/?insecure=1",
      "hysteria2://letmein@example.com:123,5000-6000/?insecure=1#hop",
      "hysteria://h.example:443?auth=tok&upmbps=30&downmbps=40&obfsParam=x&peer=p.example",
      "hy1://u@h.example:1",
      "tuic://uid:pw@h.example",
      "tuic://:pw@h.example:5?congestion_control=bbr&alpn=h3",
      "naive://bob:pw@h.example:8443",
      "http://User:PW@Proxy.EXAMPLE:80",
      "http://b%C3%BCcher.example:8080",
      "socks://h.example:1080",
      "socks5://al%20ice:p%3Aw@h.example:1080",
      "shadowtls://pw@h.example:443",
      "wireguard://key@h.example:51820?publickey=abc&reserved=1,2,3",
      // Upper-case schemes and hosts.
      "VLESS://u@h.example:1",
      "Trojan://pw@Host.Example:443#x",
      "SS://" + ss_user + "@H.example:8388",
      "HY2://pw@h.example",
      // IPv6 hosts.
      "socks5://alice:s3cret@[2001:db8::1]:1080#s",
      "trojan://pw@[::1]:443#",
      "vless://u@[2001:DB8:0:0:0:0:0:1]:443?type=ws",
      "hy2://pw@[2001:db8::1]:20000-30000?sni=s.example",
      "trojan://pw@[::1",
      // Percent-escapes in every part.
      "trojan://p%40ss%3Aw%2F%23%20%E5%AF%86@h.example:443?sni=%73.example&pa%74h=%2F%E4%BD%A0#%E9%A6%99%E6%B8%AF",
      "vless://%75-1@h%2Eexample:443",
      "tuic://%61bc:p%40ss@h.example:443",
      "trojan://p%zz@h.example:443?path=%&sni=%4#%",
      "trojan://p%FF@h.example:443?path=%FF#%FF%FE",
      // Ports: empty, zero, large, leading zeros, not digits.
      "trojan://pw@h.example:",
      "trojan://pw@h.example:/p",
      "trojan://pw@h.example:0",
      "trojan://pw@h.example:00443",
      "trojan://pw@h.example:65535",
      "trojan://pw@h.example:65536",
      "trojan://pw@h.example:99999999999",
      "trojan://pw@h.example:44a",
      "trojan://pw@h.example:-1",
      "trojan://pw@h.example:443:444",
      // Missing parts.
      "trojan://h.example",
      "trojan://@h.example:443",
      "trojan://:@h.example:443",
      "trojan://pw@:443",
      "trojan://pw@",
      "trojan://",
      "trojan:pw",
      "trojan:/pw@h.example",
      "trojan:///h.example",
      "vless://u@h.example:443?",
      "vless://u@h.example:443#",
      "vless://u@h.example:443?#",
      "vless://u@h.example:443/?type=ws#n",
      "vless://u@h.example:443/a/../b?type=ws",
      // Unusual characters.
      "trojan://p w@h.example:443?sni=a b#c d",
      "trojan://p\\w@h.example:443",
      "trojan://pw@h\\x.example:443",
      "trojan://pw@h^x.example:443",
      "trojan://pw@h|x.example:443",
      "trojan://pw@h<x>.example:443",
      "trojan://pw@h%zz.example:443",
      "trojan://pw@h!$&'()*+,;=.example:443",
      "trojan://a@b@h.example:443",
      "trojan://a:b:c@h.example:443",
      "trojan://pw@h.example:443?a=\"<>`{}|&sni=s#\"<>`{}|",
      "trojan://pw@h.example:443?sni=s?x=1#a#b",
      "trojan://p{w}@h.example:443",
      "trojan://pw@h.example:443\t?sni=s",
      "trojan://pw@h.\texample:443",
      "trojan://p\tw@h.example:443?sni=s\n.example#a\tb\r",
      "trojan://pw@h.example:443#a\x01" "b",
      "trojan://pw@h.example:443#a\x7f" "b",
      "trojan://pw@h.exa\x7f" "mple:443",
      "trojan://pw@h.example:443#bad\xff\xfe",
      "trojan://p\xc3\xa9@h.example:443",
      "trojan://pw@h\xc3\xa9.example:443",
      "vmess+x://u@h.example:443",
      "tro.jan://pw@h.example:443",
      "1trojan://pw@h.example:443",
      "abcdefghijklmnopqrstuvwxyz://h.example",
      "ftp://h.example",
      "https://h.example:443",
      "ws://h.example",
      // "+" in the query, repeated and empty parameters.
      "trojan://pw@h.example:443?path=%2Fa+b&sni=x+y&type=&type=grpc&serviceName=s+n",
      "vless://u@h.example:443?security=&sni=&peer=p&host=h+h&type=ws&&=x&a",
      "hysteria2://pw@h.example:443?obfs_password=b&obfs-password=&obfsParam=c&upmbps=x&up=10",
      // Fragments with non-ASCII text.
      "trojan://pw@h.example:443#香港 01",
      "trojan://pw@h.example:443#%E6%97%A5%E6%9C%AC 東京 🇯🇵",
      "vless://u@h.example:443?type=ws#Ünïcødé%20name",
  };
  for (const std::string& link : links) {
    const auto plain = parse_uri_link(link, "sub", LinkSplit::plain_first);
    const auto general = parse_uri_link(link, "sub", LinkSplit::general_only);
    ASSERT_EQ(plain.ok(), general.ok()) << link;
    if (!plain) {
      EXPECT_EQ(plain.error(), general.error()) << link;
      continue;
    }
    ProxyNode same = *general;
    same.id = plain->id;
    EXPECT_EQ(*plain, same) << link;
    ASSERT_EQ(plain->raw.has_value(), general->raw.has_value()) << link;
    if (plain->raw) {
      EXPECT_EQ(plain->raw->get(), general->raw->get()) << link;
    }
  }
}

TEST(ShareLinkReader, LinesGoToTheirReader) {
  const std::string vmess = "VMess://" + b64(R"({"add":"v.example","port":1,"id":"u"})");
  ProxyNode a, b, c;
  ASSERT_TRUE(read_uri_line(vmess, "s", a).ok());
  EXPECT_EQ(a.type, "vmess");
  ASSERT_TRUE(read_uri_line("trojan://pw@h.example:443", "s", b).ok());
  EXPECT_EQ(b.type, "trojan");
  const util::Status bad = read_uri_line("vmess://not base64 !", "s", c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "vmess 内容不是 base64 文本");
}

// A line that gives no node says why, without repeating the link.
TEST(ShareLinkReader, RefusalsSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://example.com/sub", "是网页地址，不是代理链接"},
      {"trojan://pw@h.example:0", "端口 0 无效"},
      {"hy2://pw@h.example:443,9-x/?sni=s", "端口 \"443,9-x\" 无效"},
      {"vmess://" + b64(R"({"port":1,"id":"u"})"), "缺少服务器地址"},
      {"vmess://" + b64(R"({"add":"h","port":"0"})"), "端口 0 无效"},
      {"vmess://" + b64(R"({"add":"h","port":70000})"), "端口 70000 无效"},
      {"vmess://" + b64("[1,"), "vmess 内容不是 JSON"},
  };
  for (const auto& [line, why] : cases) {
    ProxyNode n;
    const util::Status read = read_uri_line(line, "s", n);
    ASSERT_FALSE(read.ok()) << line;
    EXPECT_EQ(read.error(), why) << line;
  }
}

TEST(ShareLinkReader, EachNodeGetsItsOwnId) {
  auto a = parse_uri_link("trojan://pw@h.example:443", "s");
  auto b = parse_uri_link("trojan://pw@h.example:443", "s");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
}

struct VmessCase {
  std::string what;
  std::string payload;   // JSON text, base64-encoded by the test
  std::string expected;  // empty: no node
};

TEST(ShareLinkReader, VmessPayloads) {
  const std::vector<VmessCase> cases = {
      {"full payload",
       R"({"v":"2","ps":"HK 1","add":"v.example","port":443,"id":"uid","aid":0,"net":"ws","type":"none",
           "host":"cdn.example","path":"/p","tls":"tls","sni":"s.example","fp":"chrome"})",
       R"({"name":"HK 1","type":"vmess","server":"v.example","port":443,"uuid":"uid","network":"ws","tls":true,
           "sni":"s.example","path":"/p","headers":{"Host":"cdn.example"},"fingerprint":"chrome"})"},
      {"port as text, no name", R"({"add":"v.example","port":"8443","id":""})",
       R"({"name":"v.example:8443","type":"vmess","server":"v.example","port":8443,"uuid":""})"},
      {"port text with plus", R"({"add":"v.example","port":"+8443"})",
       R"({"name":"v.example:8443","type":"vmess","server":"v.example","port":8443})"},
      {"unreadable port text", R"({"add":"v.example","port":"x"})",
       R"({"name":"v.example:443","type":"vmess","server":"v.example","port":443})"},
      {"port as float", R"({"add":"v.example","port":80.5})",
       R"({"name":"v.example:443","type":"vmess","server":"v.example","port":443})"},
      {"empty tls text", R"({"add":"v.example","port":1,"tls":""})",
       R"({"name":"v.example:1","type":"vmess","server":"v.example","port":1})"},
      {"host without sni and without tls", R"({"add":"v.example","port":1,"host":"h.example"})",
       R"({"name":"v.example:1","type":"vmess","server":"v.example","port":1})"},
      {"null sni blocks host", R"({"add":"v.example","port":1,"sni":null,"host":"h.example"})",
       R"({"name":"v.example:1","type":"vmess","server":"v.example","port":1})"},
      {"empty name falls back", R"({"add":"v.example","port":2,"ps":""})",
       R"({"name":"v.example:2","type":"vmess","server":"v.example","port":2})"},
      {"raw is the whole payload", R"({"add":"v.example","port":3,"scy":"auto"})",
       R"({"name":"v.example:3","type":"vmess","server":"v.example","port":3,
           "raw":{"add":"v.example","port":3,"scy":"auto"}})"},
      {"v2 example over ws: host is the Host header", R"({"v":"2","ps":"备注别名","add":"111.111.111.111","port":"32000",
           "id":"1386f85e-657b-4d6e-9d56-78badb75e1fd","aid":"100","scy":"zero","net":"ws","type":"none",
           "host":"www.bbb.com","path":"/","tls":"tls","sni":"www.ccc.com","alpn":"h2","fp":"chrome"})",
       R"({"name":"备注别名","type":"vmess","server":"111.111.111.111","port":32000,"uuid":"1386f85e-657b-4d6e-9d56-78badb75e1fd",
           "network":"ws","tls":true,"sni":"www.ccc.com","path":"/","headers":{"Host":"www.bbb.com"},"fingerprint":"chrome"})"},
      {"grpc path is the service name", R"({"v":"2","add":"v.example","port":443,"id":"u","net":"grpc","path":"svc","tls":"tls"})",
       R"({"name":"v.example:443","type":"vmess","server":"v.example","port":443,"uuid":"u","network":"grpc","path":"svc",
           "serviceName":"svc","tls":true})"},
      {"host over tls stands in for sni", R"({"add":"v.example","port":1,"net":"httpupgrade","host":"h.example","tls":"tls"})",
       R"({"name":"v.example:1","type":"vmess","server":"v.example","port":1,"network":"httpupgrade","tls":true,
           "sni":"h.example","headers":{"Host":"h.example"}})"},
      {"empty sni is none", R"({"add":"v.example","port":1,"sni":"","host":"h.example","tls":"tls"})",
       R"({"name":"v.example:1","type":"vmess","server":"v.example","port":1,"tls":true,"sni":"h.example"})"},
      {"empty sni without tls", R"({"add":"v.example","port":1,"sni":"","tls":""})",
       R"({"name":"v.example:1","type":"vmess","server":"v.example","port":1})"},
      {"integer port above 65535 is refused", R"({"add":"v.example","port":65979})", ""},
      {"port zero is refused", R"({"add":"v.example","port":0})", ""},
      {"no server", R"({"port":443,"id":"u"})", ""},
      {"not an object", "5", ""},
      {"not JSON", "{add:", ""},
  };
  for (const VmessCase& c : cases) {
    for (bool url_safe : {false, true}) {
      const std::string link = "vmess://" + b64(c.payload, url_safe, !url_safe);
      auto n = parse_vmess_link(link, "sub");
      if (c.expected.empty()) {
        EXPECT_FALSE(n.ok()) << c.what;
        continue;
      }
      ASSERT_TRUE(n.ok()) << c.what;
      test::expect_node(*n, c.expected, c.what);
    }
  }
  EXPECT_FALSE(parse_vmess_link("vmess://%%%%", "s"));
  // Invalid UTF-8 inside the payload.
  EXPECT_FALSE(parse_vmess_link("vmess://" + b64("{\"add\":\"\xff\"}"), "s"));
  // Nesting deep enough to threaten later walks of the value.
  EXPECT_FALSE(parse_vmess_link("vmess://" + b64(std::string(500, '[') + std::string(500, ']')), "s"));
}

// A flat payload is read in place, anything else through the JSON parser; both readings give the same
// node. A payload with a nested member appended takes the parser's way, and must read alike.
TEST(ShareLinkReader, VmessFlatPayloadsReadAsParsed) {
  const std::vector<std::string> payloads = {
      R"({"add":"v.example","port":443,"id":"u","ps":"HK 1","net":"ws","host":"cdn.example","tls":"tls"})",
      R"({"add":"v.example","port":"8443","ps":"香港 01","sni":"","fp":"chrome","path":"/p","net":"grpc"})",
      R"( {  "add" : "a" , "port" : 1 , "add" : "b" } )",  // a repeated name keeps its last value
      "{\"add\":\"v\",\n\t\"port\":\r0}",
      R"({"add":"v","port":70000})",
      R"({"add":"v","port":"0"})",
      R"({"add":"v","port":"x","aid":0,"scy":null,"tls":true,"v":"2"})",
      R"({"add":"v","port":true,"id":false})",
      R"({"add":"v","port":123456789012345678})",
      R"({"add":"v","port":1.5})",
      R"({"add":"v","port":1e2})",
      R"({"add":"v","port":-1})",
      R"({"add":"v","port":0443})",
      R"({"add":"v\u0041","ps":"a\"b"})",
      R"({"add":"","port":1})",
      R"({"ps":"only a name"})",
      R"({"add":"v"} x)",
      R"({"add":"v",})",
      R"({"add":"v" "port":1})",
      R"({"add":"v","ps":"tab	here"})",
      // Escapes, control bytes, quotes and characters above ASCII at each place of an eight-byte word.
      R"({"add":"abcdefg\"h"})",
      R"({"add":"abcdefgh\\"})",
      R"({"add":"v","ps":"0123456\u0041"})",
      "{\"add\":\"v\",\"ps\":\"0123456789abcde\x01\"}",
      "{\"add\":\"v\",\"ps\":\"01234567\x1f\"}",
      R"({"add":"abcdefgh","ps":"日本 東京 0123456789","host":"h.example","net":"ws"})",
      R"({"add":"abcdefghijklmnop","id":"12345678-1234-1234-1234-123456789abc","add":"0123456"})",
      "{\"add\":\"v\",\"ps\":\"\xff" "abcdefgh\"}",
      R"({"ADD":"v","Port":1,"pS":"x"})",
      R"({"addr":"v","add":"w","port2":1,"port":2})",
  };
  for (const std::string& p : payloads) {
    const auto flat = parse_vmess_link("vmess://" + b64(p), "s");
    std::string nested = p;
    const std::size_t close = nested.rfind('}');
    ASSERT_NE(close, std::string::npos) << p;
    nested.insert(close, R"(,"zz":[{}])");
    const auto parsed = parse_vmess_link("vmess://" + b64(nested), "s");
    ASSERT_EQ(flat.ok(), parsed.ok()) << p;
    if (!flat) continue;
    ProxyNode same = *parsed;
    same.id = flat->id;
    same.raw = flat->raw;
    EXPECT_EQ(*flat, same) << p;
    ASSERT_TRUE(flat->raw) << p;
    const util::Json want = util::Json::parse(p);
    EXPECT_EQ(flat->raw->get(), want) << p;
    // Equal numbers of different kinds compare equal; the kinds must match as well.
    for (auto it = want.begin(); it != want.end(); ++it)
      EXPECT_EQ(flat->raw->get().at(it.key()).type(), it->type()) << p << " " << it.key();
  }
}

// What the form reading of a query gives for a parameter the link reader asks under several names: the
// first non-empty value, in the order of the names, then in link order.
std::optional<std::string> form_first(const util::text::QueryPairs& pairs, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    for (const auto& [key, value] : pairs)
      if (key == name && !value.empty()) return value;
  return std::nullopt;
}

// A link's parameters as the form reading gives them, with marks ("&", "=", "+", "%") at every place of
// an eight-byte word and long runs between them; and its raw holds the same pairs, a repeated name
// keeping its last value.
TEST(ShareLinkReader, LinkParametersAsTheFormReadingGivesThem) {
  const std::vector<std::string> queries = {
      "",
      "sni",
      "sni=",
      "=1",
      "sni=1&sni=2",
      "sni=&sni=2",
      "&&sni=1&",
      "sni=x+y",
      "sni=%41%zz%",
      "sni%3D=1",
      "%73ni=1",
      "sni+peer=1",
      "sni=%E4%BD%A0",
      "sni=%FF",
      "peer=1&sni=2",
      "sni==1",
      "path=3&peer=&sni=+",
      "SNI=1&sni=2",
      "sni=1=2&peer",
      "sni=abcdefghijklmnopqrstuvwxyz&path=%2Fabcdefgh%2F+x&type=ws",
      "abcdefg=1&sni=s1234567&sni=s2&peer=p",
      "sni=&peer=&sni=a%20b+c&path=12345678%",
      "%73ni=encoded-name&path=/a=b==c&type=grpc",
      "s%6Ei=x&sn%69=y&sni=z",
      "path=abcdefgh&&&&&&&&sni=12345678+&type==x",
      "sni+=x&sni%2B=y&sni=abcdefgh%E4%BD%A0%FF",
      "aaaaaaaaaaaaaaaaaaaaaaa=1&peer=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb&type=x%2",
      "type=%E6%96%B0%E5%8A%A0%E5%9D%A1&security=tls&path=%2",
      "network=ws&type=&type=grpc",
  };
  for (const std::string& q : queries) {
    const std::string link = "trojan://pw@h.example:443?" + q + "&x=%E4%BD%A0&y=你&z=%FF#n";
    const auto url = util::text::parse_url(link);
    ASSERT_TRUE(url && url->query) << link;
    const util::text::QueryPairs pairs = util::text::parse_form_urlencoded(*url->query);
    const auto n = parse_uri_link(link, "s");
    ASSERT_TRUE(n && n->raw) << link;
    EXPECT_EQ(n->path, form_first(pairs, {"path"})) << q;
    EXPECT_EQ(n->network, form_first(pairs, {"type", "network"})) << q;
    EXPECT_EQ(n->sni, form_first(pairs, {"sni", "peer"})) << q;
    util::Json raw = util::Json::object();
    for (auto& [name, value] : pairs) raw[name] = value;
    EXPECT_EQ(n->raw->get(), raw) << link;
  }
}

// The name asked first wins over one earlier in the link; an empty value is none; names are exact.
TEST(ShareLinkReader, FirstNonEmptyParameter) {
  struct Case {
    const char* query;
    std::optional<std::string> sni, network;
  };
  const Case cases[] = {
      {"sni=&peer=1&sni=2&type=3", "2", "3"},
      {"network=3&sni=&type=", std::nullopt, "3"},
      {"peer=1", "1", std::nullopt},
      {"SNI=1&Type=ws", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto n = parse_uri_link(std::string("trojan://pw@h.example:443?") + c.query, "s");
    ASSERT_TRUE(n) << c.query;
    EXPECT_EQ(n->sni, c.sni) << c.query;
    EXPECT_EQ(n->network, c.network) << c.query;
  }
}

}  // namespace
}  // namespace zephlin::subscription_parser
