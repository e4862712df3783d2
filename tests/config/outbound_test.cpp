// Node → kernel outbound: every node type, TLS, reality, transports, multiplex and the extra options,
// each row also run through the kernel's own check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/kernel_check.hpp"
#include "config/node_test_config.hpp"
#include "config/outbound.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "support/kernel_build.hpp"
#include "util/rec.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

ProxyNode node(json j) {
  j.emplace("id", "n1");
  j.emplace("name", "N");
  j.emplace("server", "node.example.net");
  j.emplace("port", 443);
  auto n = util::rec::read_value<ProxyNode>(j);
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error());
  return n.ok() ? *n : ProxyNode{};
}

std::string with_key(std::string s) {
  for (auto at = s.find("@KEY@"); at != std::string::npos; at = s.find("@KEY@")) s.replace(at, 5, kKey);
  for (auto at = s.find("@UUID@"); at != std::string::npos; at = s.find("@UUID@")) s.replace(at, 6, kUuid);
  return s;
}

json standalone(const json& outbound) {
  NodeTestSettings s;
  return build_standalone_config(s, outbound["tag"].get<std::string>(),
                                 json::array({outbound, {{"tag", "direct"}, {"type", "direct"}},
                                              {{"tag", "block"}, {"type", "block"}}}));
}

struct Row {
  const char* name;
  const char* node;      // node record members besides id, name, server and port
  const char* expected;  // the outbound less "tag", "server", "server_port"; null: left out
  const char* warning = nullptr;  // part of a warning that must be given
};

const Row kRows[] = {
    {"vmess ws tls", R"({"type":"vmess","uuid":"@UUID@","network":"ws","path":"/ws","headers":{"Host":"h.example"},"tls":true,"sni":"s.example","fingerprint":"firefox"})",
     R"({"type":"vmess","uuid":"@UUID@","tls":{"enabled":true,"server_name":"s.example","utls":{"enabled":true,"fingerprint":"firefox"}},"transport":{"headers":{"Host":"h.example"},"path":"/ws","type":"ws"}})"},
    {"vless reality vision", R"({"type":"vless","uuid":"@UUID@","flow":"xtls-rprx-vision","tls":true,"sni":"www.example.com","fingerprint":"chrome","password":"unused","reality":{"publicKey":"@KEY@","shortId":"0a1b"}})",
     R"({"type":"vless","uuid":"@UUID@","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"@KEY@","short_id":"0a1b"}}})"},
    {"reality without fingerprint gets chrome", R"({"type":"vless","uuid":"@UUID@","sni":"www.example.com","reality":{"publicKey":"@KEY@"}})",
     R"({"type":"vless","uuid":"@UUID@","tls":{"enabled":true,"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"@KEY@","short_id":""}}})"},
    {"reality key in the padded standard alphabet", R"({"type":"vless","uuid":"@UUID@","tls":true,"reality":{"publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})",
     R"({"type":"vless","uuid":"@UUID@","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"@KEY@","short_id":""}}})"},
    {"reality from the raw Clash options", R"({"type":"vless","uuid":"@UUID@","tls":true,"raw":{"reality-opts":{"public_key":"@KEY@","short-id":"ab"}}})",
     R"({"type":"vless","uuid":"@UUID@","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"@KEY@","short_id":"ab"}}})"},
    {"bad reality key leaves the node out", R"({"type":"vless","uuid":"@UUID@","tls":true,"reality":{"publicKey":"short"}})", nullptr, "Reality 公钥"},
    {"vless without tls ignores reality and fingerprint", R"({"type":"vless","uuid":"@UUID@","fingerprint":"chrome","reality":{"publicKey":"@KEY@"}})",
     R"({"type":"vless","uuid":"@UUID@"})"},
    {"grpc transport has no path", R"({"type":"vless","uuid":"@UUID@","network":"grpc","path":"/p","serviceName":"svc","tls":true,"sni":"s"})",
     R"({"type":"vless","uuid":"@UUID@","tls":{"enabled":true,"server_name":"s"},"transport":{"service_name":"svc","type":"grpc"}})"},
    {"a flow the kernel lacks leaves the node out", R"({"type":"vless","uuid":"@UUID@","flow":"xtls-rprx-direct"})", nullptr, "流控"},
    {"vision udp443 is the kernel's vision", R"({"type":"vless","uuid":"@UUID@","flow":"xtls-rprx-vision-udp443"})",
     R"({"type":"vless","uuid":"@UUID@","flow":"xtls-rprx-vision"})"},
    {"socks over tls leaves the node out", R"({"type":"socks","uuid":"u","password":"pw","tls":true})", nullptr, "TLS"},
    {"http path and headers", R"({"type":"http","uuid":"u","password":"pw","path":"/p","headers":{"X-A":"1"}})",
     R"({"type":"http","username":"u","password":"pw","path":"/p","headers":{"X-A":"1"}})"},
    {"import extras in the Clash spelling reach the kernel's keys",
     R"({"type":"ssh","password":"pw","extra":{"username":"root","host-key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/"],"private-key":"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\nQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPwAAAIgn9Q2xJ/UN\nsQAAAAtzc2gtZWQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPw\nAAAEA6cnME35V7azUo1TKcTAXHeOoaqcs6G1GPcTkaDxCvF08SowzaMiazw7/ScZmglMI+\nK55Pu9lUxt+Mdvh/v8I/AAAAAAECAwQF\n-----END OPENSSH PRIVATE KEY-----\n","client-version":"SSH-2.0-X"}})",
     R"({"type":"ssh","password":"pw","user":"root","host_key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/"],"private_key":"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\nQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPwAAAIgn9Q2xJ/UN\nsQAAAAtzc2gtZWQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPw\nAAAEA6cnME35V7azUo1TKcTAXHeOoaqcs6G1GPcTkaDxCvF08SowzaMiazw7/ScZmglMI+\nK55Pu9lUxt+Mdvh/v8I/AAAAAAECAwQF\n-----END OPENSSH PRIVATE KEY-----\n","client_version":"SSH-2.0-X"})"},
    {"an ssh host key the kernel cannot read leaves the node out, never an unpinned one",
     R"({"type":"ssh","password":"pw","extra":{"host-key":["ssh-ed25519 AAAA"]}})", nullptr, "主机公钥"},
    {"a 2022 key of the wrong length leaves the node out", R"({"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":"c2VjcmV0c2VjcmV0c2VjcmV0"})",
     nullptr, "16 字节"},
    {"2022 server and user keys", R"({"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":"AAECAwQFBgcICQoLDA0ODw==:AAECAwQFBgcICQoLDA0ODw=="})",
     R"({"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":"AAECAwQFBgcICQoLDA0ODw==:AAECAwQFBgcICQoLDA0ODw=="})"},
    {"hysteria window extras", R"({"type":"hysteria","password":"a","hysteria":{"upMbps":10,"downMbps":20},"extra":{"recv-window":52428800,"recv-window-conn":12582912}})",
     R"({"type":"hysteria","auth_str":"a","up_mbps":10,"down_mbps":20,"recv_window":52428800,"recv_window_conn":12582912,"tls":{"enabled":true,"server_name":"node.example.net"}})"},
    {"http path extra", R"({"type":"http","uuid":"u","password":"pw","extra":{"path":"/x"}})",
     R"({"type":"http","username":"u","password":"pw","path":"/x"})"},
    {"ws early data extras, flat and in ws-opts", R"({"type":"vmess","uuid":"@UUID@","network":"ws","path":"/ws","extra":{"max-early-data":2048,"ws-opts":{"early-data-header-name":"Sec-WebSocket-Protocol"}}})",
     R"({"type":"vmess","uuid":"@UUID@","transport":{"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,"path":"/ws","type":"ws"}})"},
    {"ws-opts early data in an extra", R"({"type":"vless","uuid":"@UUID@","network":"ws","path":"/ws","extra":{"ws-opts":{"max-early-data":1024}}})",
     R"({"type":"vless","uuid":"@UUID@","transport":{"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":1024,"path":"/ws","type":"ws"}})"},
    {"ws-opts http upgrade in an extra", R"({"type":"vmess","uuid":"@UUID@","network":"ws","path":"/up","headers":{"Host":"h.example"},"extra":{"ws-opts":{"v2ray-http-upgrade":true}}})",
     R"({"type":"vmess","uuid":"@UUID@","transport":{"host":"h.example","path":"/up","type":"httpupgrade"}})"},
    {"ECH key and a config that is no PEM are left out", R"({"type":"trojan","password":"pw","tls":true,"extra":{"tls":{"ech":{"enabled":true,"config":"AEX+","key":"k"}}}})",
     R"({"type":"trojan","password":"pw","tls":{"enabled":true,"server_name":"node.example.net"}})", "ECH"},
    {"an ECH config in PEM is kept", R"({"type":"trojan","password":"pw","tls":true,"extra":{"tls":{"ech":{"enabled":true,"config":["-----BEGIN ECH CONFIGS-----","AE3+DQBJAAAgACCze4icwAsrt8arn6p+bheO3/ogGXUhSM2R9jkzE+YkYAAMAAEA","AQABAAIAAQADABJjbG91ZGZsYXJlLWVjaC5jb20AAA==","-----END ECH CONFIGS-----"]}}}})",
     R"({"type":"trojan","password":"pw","tls":{"ech":{"config":["-----BEGIN ECH CONFIGS-----","AE3+DQBJAAAgACCze4icwAsrt8arn6p+bheO3/ogGXUhSM2R9jkzE+YkYAAMAAEA","AQABAAIAAQADABJjbG91ZGZsYXJlLWVjaC5jb20AAA==","-----END ECH CONFIGS-----"],"enabled":true},"enabled":true,"server_name":"node.example.net"}})"},
    {"a public key pin that is no base64 is left out", R"({"type":"trojan","password":"pw","tls":true,"extra":{"tls":{"certificate_public_key_sha256":["abc"]}}})",
     R"({"type":"trojan","password":"pw","tls":{"enabled":true,"server_name":"node.example.net"}})", "certificate_public_key_sha256"},
    {"trojan tls without sni names the server", R"({"type":"trojan","password":"pw","tls":true})", R"({"type":"trojan","password":"pw","tls":{"enabled":true,"server_name":"node.example.net"}})"},
    {"trojan httpupgrade names its host", R"({"type":"trojan","password":"pw","tls":true,"network":"httpupgrade","path":"/u","headers":{"Host":"h.example","X-A":"1"}})",
     R"({"type":"trojan","password":"pw","tls":{"enabled":true,"server_name":"node.example.net"},"transport":{"headers":{"X-A":"1"},"host":"h.example","path":"/u","type":"httpupgrade"}})"},
    {"h2 network is the http transport", R"({"type":"vmess","uuid":"@UUID@","network":"h2","path":"/h","tls":true})",
     R"({"type":"vmess","uuid":"@UUID@","tls":{"enabled":true},"transport":{"path":"/h","type":"http"}})"},
    {"tcp network adds nothing", R"({"type":"vmess","uuid":"@UUID@","network":"tcp"})", R"({"type":"vmess","uuid":"@UUID@"})"},
    {"shadowsocks udp off", R"({"type":"shadowsocks","method":"aes-256-gcm","password":"pw","extra":{"udp":false}})",
     R"({"type":"shadowsocks","method":"aes-256-gcm","password":"pw","network":"tcp"})"},
    {"shadowsocks obfs plugin", R"({"type":"shadowsocks","method":"chacha20-ietf-poly1305","password":"pw","extra":{"plugin":"obfs","plugin-opts":{"mode":"tls","host":"b.example"}}})",
     R"({"type":"shadowsocks","method":"chacha20-ietf-poly1305","password":"pw","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=b.example"})"},
    {"shadowsocks unknown method", R"({"type":"shadowsocks","method":"aes-256-xyz","password":"pw"})", nullptr, "加密方式"},
    {"shadowsocks with sni gets no tls", R"({"type":"shadowsocks","method":"aes-128-gcm","password":"pw","sni":"x"})",
     R"({"type":"shadowsocks","method":"aes-128-gcm","password":"pw"})", "TLS"},
    {"socks with user and udp over tcp", R"({"type":"socks","uuid":"user","password":"pw","extra":{"udp-over-tcp":true}})",
     R"({"type":"socks","username":"user","password":"pw","udp_over_tcp":true})"},
    {"http with tls", R"({"type":"http","uuid":"user","password":"pw","tls":true,"sni":"p.example","extra":{"skip-cert-verify":true,"alpn":["h2","http/1.1"]}})",
     R"({"type":"http","username":"user","password":"pw","tls":{"alpn":["h2","http/1.1"],"enabled":true,"insecure":true,"server_name":"p.example"}})"},
    {"naive username and password, no uuid", R"({"type":"naive","uuid":"user","password":"pw","fingerprint":"chrome","extra":{"skip-cert-verify":true}})",
     R"({"type":"naive","username":"user","password":"pw","tls":{"enabled":true,"server_name":"node.example.net"}})", "naive"},
    {"tuic", R"({"type":"tuic","uuid":"@UUID@","password":"pw","extra":{"congestion-controller":"bbr","udp-relay-mode":"quic","heartbeat-interval":10000}})",
     R"({"type":"tuic","uuid":"@UUID@","password":"pw","congestion_control":"bbr","udp_relay_mode":"quic","heartbeat":"10000ms","tls":{"enabled":true,"server_name":"node.example.net"}})"},
    {"tuic needs a real uuid", R"({"type":"tuic","uuid":"not-a-uuid","password":"pw"})", nullptr, "UUID"},
    {"hysteria v1", R"({"type":"hysteria","password":"auth","hysteria":{"upMbps":50,"downMbps":100,"obfs":"obfs-pw"},"extra":{"ports":"20000-30000,443","hop-interval":30}})",
     R"({"type":"hysteria","auth_str":"auth","up_mbps":50,"down_mbps":100,"obfs":"obfs-pw","server_ports":["20000:30000","443:443"],"hop_interval":"30s","tls":{"enabled":true,"server_name":"node.example.net"}})"},
    {"hysteria v1 without speeds", R"({"type":"hysteria","password":"auth"})", nullptr, "带宽"},
    {"hysteria2 obfs and insecure from raw", R"({"type":"hysteria2","password":"pw","sni":"h.example","fingerprint":"chrome","hysteria":{"obfsPassword":"o"},"raw":{"skipCertVerify":"yes","skip-cert-verify":true}})",
     R"({"type":"hysteria2","password":"pw","obfs":{"password":"o","type":"salamander"},"tls":{"enabled":true,"insecure":true,"server_name":"h.example"}})"},
    {"hysteria2 foreign obfs", R"({"type":"hysteria2","password":"pw","hysteria":{"obfs":"gost","obfsPassword":"o"}})", nullptr, "混淆"},
    {"shadowtls", R"({"type":"shadowtls","password":"pw","sni":"cover.example","extra":{"version":3}})",
     R"({"type":"shadowtls","password":"pw","version":3,"tls":{"enabled":true,"server_name":"cover.example"}})"},
    {"anytls carries its password and tls", R"({"type":"anytls","password":"pw","extra":{"tfo":true}})",
     R"({"type":"anytls","password":"pw","tls":{"enabled":true,"server_name":"node.example.net"}})"},
    {"ssh", R"({"type":"ssh","password":"pw","extra":{"username":"root"}})", R"({"type":"ssh","password":"pw","user":"root"})"},
    {"vmess Clash extras mapped", R"({"type":"vmess","uuid":"@UUID@","tls":true,"extra":{"cipher":"auto","alterId":0,"client-fingerprint":"safari","packet-encoding":"xudp","tfo":true,"smux":{"enabled":true,"protocol":"h2mux","max-streams":4},"ws-opts":{"path":"/x"}}})",
     R"({"type":"vmess","uuid":"@UUID@","security":"auto","alter_id":0,"packet_encoding":"xudp","tcp_fast_open":true,"multiplex":{"enabled":true,"max_streams":4,"protocol":"h2mux"},"tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"safari"}}})"},
    {"multiplex completed to smux", R"({"type":"vless","uuid":"@UUID@","extra":{"multiplex":{"enabled":true}}})",
     R"({"type":"vless","uuid":"@UUID@","multiplex":{"enabled":true,"protocol":"smux"}})"},
    {"multiplex dropped where the kernel has none", R"({"type":"tuic","uuid":"@UUID@","password":"pw","extra":{"multiplex":{"enabled":true}}})",
     R"({"type":"tuic","uuid":"@UUID@","password":"pw","tls":{"enabled":true,"server_name":"node.example.net"}})"},
    {"unknown extra key dropped and reported", R"({"type":"trojan","password":"pw","tls":true,"extra":{"bogus-key":1,"tls":{"insecure":true,"handshake_timeout":"5s"}}})",
     R"({"type":"trojan","password":"pw","tls":{"enabled":true,"insecure":true,"server_name":"node.example.net"}})", "bogus-key"},
    {"wireguard left out", R"({"type":"wireguard","password":"k"})", nullptr, "WireGuard"},
    {"type outside the kernel list", R"({"type":"ss","password":"pw"})", nullptr, "类型 ss"},
};

TEST(NodeOutbound, EveryTypeInTheKernelForm) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto c = outbound::node_to_outbound(node(json::parse(with_key(row.node))));
    if (row.warning) {
      bool found = false;
      for (const auto& w : c.warnings) found = found || w.find(row.warning) != std::string::npos;
      EXPECT_TRUE(found) << json(c.warnings).dump();
    }
    if (!row.expected) {
      EXPECT_FALSE(c.outbound.has_value()) << c.outbound->dump();
      continue;
    }
    ASSERT_TRUE(c.outbound.has_value()) << json(c.warnings).dump();
    json want = json::parse(with_key(row.expected));
    want["tag"] = "N";
    want["server"] = "node.example.net";
    want["server_port"] = 443;
    EXPECT_EQ(c.outbound->dump(), want.dump());
    EXPECT_EQ(test::unless_naive_missing(test::kernel_check(standalone(*c.outbound))), "");
  }
}

TEST(NodeOutbound, TestTwinTakesTlsFromTheOtherFieldsOnly) {
  struct Case {
    const char* name;
    const char* node;
    const char* tls;  // "tls" of the outbound, null: none
  };
  const Case cases[] = {
      {"reality without sni keeps tls", R"({"type":"vless","uuid":"@UUID@","reality":{"publicKey":"@KEY@","shortId":""}})",
       R"({"enabled":true,"reality":{"enabled":true,"public_key":"@KEY@","short_id":""},"utls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"fingerprint without sni keeps tls", R"({"type":"vmess","uuid":"@UUID@","fingerprint":"firefox"})",
       R"({"enabled":true,"utls":{"enabled":true,"fingerprint":"firefox"}})"},
      {"trojan without sni keeps tls", R"({"type":"trojan","password":"pw"})", R"({"enabled":true,"server_name":"node.example.net"})"},
      {"plain vmess stays plain", R"({"type":"vmess","uuid":"@UUID@"})", nullptr},
      {"reality with sni", R"({"type":"vless","uuid":"@UUID@","sni":"s","reality":{"publicKey":"@KEY@","shortId":""}})",
       R"({"enabled":true,"reality":{"enabled":true,"public_key":"@KEY@","short_id":""},"server_name":"s","utls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"hysteria2 without insecure", R"({"type":"hysteria2","password":"pw"})", R"({"enabled":true,"server_name":"node.example.net"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = json::parse(with_key(c.node));
    j.update({{"id", "n1"}, {"name", "N"}, {"server", "node.example.net"}, {"port", 443}});
    auto n = util::rec::read_value<ProxyNode>(j);
    ASSERT_TRUE(n.ok()) << n.error();
    auto out = outbound::node_to_test_outbound(*n);
    ASSERT_TRUE(out.outbound.has_value());
    if (!c.tls) EXPECT_FALSE(out.outbound->contains("tls"));
    else EXPECT_EQ((*out.outbound)["tls"].dump(), json::parse(with_key(c.tls)).dump());
  }
}

}  // namespace
}  // namespace zephlin::config
