// Source fragment → kernel outbound, one table per reader (Clash entries, share links, kernel JSON):
// each row is read by the subscription parser, converted, compared with the outbound the format's own
// documents and the kernel notes call for, and run through the kernel's check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_fixture.hpp"
#include "config/fake_config_services.hpp"
#include "config/kernel_check.hpp"
#include "config/node_test_config.hpp"
#include "config/outbound.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kRealityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 32-byte WireGuard keys in standard base64.
constexpr const char* kPrivate = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kPublic = "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=";
// A throw-away ed25519 key, its line breaks escaped as JSON and YAML write them.
constexpr const char* kSshKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\\n"
    "QyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPwAAAIgn9Q2xJ/UN\\n"
    "sQAAAAtzc2gtZWQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPw\\n"
    "AAAEA6cnME35V7azUo1TKcTAXHeOoaqcs6G1GPcTkaDxCvF08SowzaMiazw7/ScZmglMI+\\n"
    "K55Pu9lUxt+Mdvh/v8I/AAAAAAECAwQF\\n"
    "-----END OPENSSH PRIVATE KEY-----\\n";

std::string filled(std::string s) {
  const std::pair<const char*, const char*> marks[] = {
      {"@UUID@", kUuid}, {"@KEY@", kRealityKey}, {"@PRIV@", kPrivate}, {"@PUB@", kPublic}, {"@SSHKEY@", kSshKey}};
  for (auto [mark, value] : marks)
    for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark)) s.replace(at, std::strlen(mark), value);
  return s;
}

struct Row {
  const char* name;
  const char* source;    // one Clash proxy (YAML flow mapping), one link, or one kernel outbound/endpoint
  const char* expected;  // the whole outbound; null: the node is not runnable
  const char* warning = nullptr;  // part of a warning that must be given
  const char* companion = nullptr;  // the outbound it dials through, if any
};

json standalone(const json& outbound, const std::vector<json>& companions = {}) {
  NodeTestSettings s;
  json list = json::array({outbound, {{"tag", "direct"}, {"type", "direct"}}, {{"tag", "block"}, {"type", "block"}}});
  for (const json& c : companions) list.push_back(c);
  return build_standalone_config(s, outbound["tag"].get<std::string>(), std::move(list));
}

void run(const Row* rows, std::size_t count, std::string (*document)(const std::string&)) {
  for (std::size_t i = 0; i < count; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    auto parsed = subscription_parser::parse_text(document(filled(row.source)), "test");
    ASSERT_EQ(parsed.nodes.size(), 1u) << json(parsed.warnings).dump();
    auto c = outbound::node_to_outbound(parsed.nodes[0]);
    if (row.warning) {
      bool found = false;
      for (const auto& w : c.warnings) found = found || w.find(row.warning) != std::string::npos;
      EXPECT_TRUE(found) << json(c.warnings).dump();
    }
    EXPECT_EQ(outbound::kernel_can_run(parsed.nodes[0]), row.expected != nullptr);
    if (!row.expected) {
      EXPECT_FALSE(c.outbound.has_value()) << c.outbound->dump();
      continue;
    }
    ASSERT_TRUE(c.outbound.has_value()) << json(c.warnings).dump();
    EXPECT_EQ(c.outbound->dump(), json::parse(filled(row.expected)).dump());
    ASSERT_EQ(c.companions.size(), row.companion ? 1u : 0u);
    if (row.companion) {
      EXPECT_EQ(c.companions[0].dump(), json::parse(row.companion).dump());
    }
    EXPECT_EQ(test::kernel_check(standalone(*c.outbound, c.companions)), "");
  }
}

std::string clash_document(const std::string& entry) { return "proxies:\n  - " + entry + "\n"; }
std::string link_document(const std::string& link) { return link + "\n"; }
std::string kernel_document(const std::string& entry) {
  const json e = json::parse(entry);
  if (e.contains("peers")) return json{{"outbounds", json::array()}, {"endpoints", {e}}}.dump();
  return json{{"outbounds", {e}}}.dump();
}

const Row kClash[] = {
    {"ss obfs plugin and udp over tcp",
     "{name: A, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, plugin: obfs, plugin-opts: {mode: tls, host: b.example}, udp-over-tcp: true}",
     R"({"method":"aes-128-gcm","password":"pw","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=b.example","server":"s.example","server_port":443,"tag":"A","type":"shadowsocks","udp_over_tcp":true})"},
    {"ss v2ray-plugin",
     "{name: A, type: ss, server: s.example, port: 443, cipher: chacha20-ietf-poly1305, password: pw, plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: h.example, path: /p, tls: true}}",
     R"({"method":"chacha20-ietf-poly1305","password":"pw","plugin":"v2ray-plugin","plugin_opts":"mode=websocket;host=h.example;path=/p;tls","server":"s.example","server_port":443,"tag":"A","type":"shadowsocks"})"},
    {"ss shadow-tls plugin: shadowsocks through a ShadowTLS outbound",
     "{name: A, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, plugin: shadow-tls, plugin-opts: {host: c.example, password: x, version: 3}}",
     R"({"detour":"A · ShadowTLS","method":"aes-128-gcm","password":"pw","server":"s.example","server_port":443,"tag":"A","type":"shadowsocks"})",
     nullptr,
     R"({"password":"x","server":"s.example","server_port":443,"tag":"A · ShadowTLS","tls":{"enabled":true,"server_name":"c.example"},"type":"shadowtls","version":3})"},
    {"ss shadow-tls plugin without its handshake host",
     "{name: A, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, plugin: shadow-tls, plugin-opts: {password: x, version: 3}}",
     nullptr, "host"},
    {"vmess ws marked http upgrade is the httpupgrade transport",
     "{name: A, type: vmess, server: s.example, port: 443, uuid: @UUID@, alterId: 0, cipher: auto, network: ws, ws-opts: {path: /up, headers: {Host: h.example}, v2ray-http-upgrade: true, max-early-data: 2048}}",
     R"({"alter_id":0,"security":"auto","server":"s.example","server_port":443,"tag":"A","transport":{"host":"h.example","path":"/up","type":"httpupgrade"},"type":"vmess","uuid":"@UUID@"})"},
    {"vless vision udp443 is the kernel's vision",
     "{name: A, type: vless, server: s.example, port: 443, uuid: @UUID@, flow: xtls-rprx-vision-udp443, tls: true, servername: s.example}",
     R"({"flow":"xtls-rprx-vision","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"s.example"},"type":"vless","uuid":"@UUID@"})"},
    {"vless with a flow the kernel lacks is left out",
     "{name: A, type: vless, server: s.example, port: 443, uuid: @UUID@, flow: xtls-rprx-direct, tls: true}", nullptr, "xtls-rprx-direct"},
    {"socks over tls is left out",
     "{name: A, type: socks5, server: s.example, port: 443, username: u, password: pw, tls: true, skip-cert-verify: true}",
     nullptr, "TLS"},
    {"ssh private key text and algorithms",
     "{name: A, type: ssh, server: s.example, port: 22, username: u, private-key: \"@SSHKEY@\", host-key: [ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/], host-key-algorithms: [ssh-ed25519]}",
     R"({"host_key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/"],"host_key_algorithms":["ssh-ed25519"],"private_key":"@SSHKEY@","server":"s.example","server_port":22,"tag":"A","type":"ssh","user":"u"})"},
    {"hysteria receive windows",
     "{name: A, type: hysteria, server: s.example, port: 443, auth-str: a, up: 30, down: 200, sni: h.example, recv-window-conn: 12582912, recv-window: 52428800, disable-mtu-discovery: true}",
     R"({"auth_str":"a","disable_mtu_discovery":true,"down_mbps":200,"recv_window":52428800,"recv_window_conn":12582912,"server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"h.example"},"type":"hysteria","up_mbps":30})"},
    {"vmess ws with early data, cipher, alterId, insecure",
     "{name: A, type: vmess, server: s.example, port: 443, uuid: @UUID@, alterId: 0, cipher: auto, tls: true, servername: sni.example, skip-cert-verify: true, network: ws, ws-opts: {path: /ws, headers: {Host: h.example}, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}, packet-encoding: xudp}",
     R"({"alter_id":0,"packet_encoding":"xudp","security":"auto","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"insecure":true,"server_name":"sni.example"},"transport":{"early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"h.example"},"max_early_data":2048,"path":"/ws","type":"ws"},"type":"vmess","uuid":"@UUID@"})"},
    {"vmess h2 hosts are the transport's host list",
     "{name: A, type: vmess, server: s.example, port: 443, uuid: @UUID@, alterId: 0, cipher: auto, tls: true, network: h2, h2-opts: {host: [a.example, b.example], path: /h2}}",
     R"({"alter_id":0,"security":"auto","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true},"transport":{"host":["a.example","b.example"],"path":"/h2","type":"http"},"type":"vmess","uuid":"@UUID@"})"},
    {"vmess http header obfuscation is not carried",
     "{name: A, type: vmess, server: s.example, port: 443, uuid: @UUID@, alterId: 0, cipher: auto, network: http, http-opts: {method: GET, path: [/]}}",
     nullptr, "HTTP 伪装"},
    {"vless reality vision never multiplexed",
     "{name: A, type: vless, server: s.example, port: 443, uuid: @UUID@, flow: xtls-rprx-vision, tls: true, servername: www.example.com, client-fingerprint: chrome, reality-opts: {public-key: @KEY@, short-id: 0a1b}, smux: {enabled: true}}",
     R"({"flow":"xtls-rprx-vision","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"@KEY@","short_id":"0a1b"},"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"@UUID@"})",
     "Vision"},
    {"trojan is TLS with its server as name, alpn and insecure",
     "{name: A, type: trojan, server: s.example, port: 443, password: pw, alpn: [h2, http/1.1], skip-cert-verify: true}",
     R"({"password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"alpn":["h2","http/1.1"],"enabled":true,"insecure":true,"server_name":"s.example"},"type":"trojan"})"},
    {"trojan grpc",
     "{name: A, type: trojan, server: s.example, port: 443, password: pw, sni: t.example, network: grpc, grpc-opts: {grpc-service-name: svc}}",
     R"({"password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"t.example"},"transport":{"service_name":"svc","type":"grpc"},"type":"trojan"})"},
    {"hysteria v1 obfs is the password",
     "{name: A, type: hysteria, server: s.example, port: 443, auth-str: a, up: 30, down: 200, obfs: obfs_str, protocol: udp, sni: h.example, alpn: [h3]}",
     R"({"auth_str":"a","down_mbps":200,"obfs":"obfs_str","server":"s.example","server_port":443,"tag":"A","tls":{"alpn":["h3"],"enabled":true,"server_name":"h.example"},"type":"hysteria","up_mbps":30})"},
    {"hysteria2 hopping ports, salamander, insecure",
     "{name: A, type: hysteria2, server: s.example, port: 443, password: pw, ports: 20000-30000, hop-interval: 30, obfs: salamander, obfs-password: o, sni: h.example, skip-cert-verify: true}",
     R"({"hop_interval":"30s","obfs":{"password":"o","type":"salamander"},"password":"pw","server":"s.example","server_port":443,"server_ports":["20000:30000"],"tag":"A","tls":{"enabled":true,"insecure":true,"server_name":"h.example"},"type":"hysteria2"})"},
    {"tuic v5 options",
     "{name: A, type: tuic, server: s.example, port: 443, uuid: @UUID@, password: pw, congestion-controller: bbr, udp-relay-mode: quic, alpn: [h3], reduce-rtt: true, heartbeat-interval: 10000, sni: t.example}",
     R"({"congestion_control":"bbr","heartbeat":"10000ms","password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"alpn":["h3"],"enabled":true,"server_name":"t.example"},"type":"tuic","udp_relay_mode":"quic","uuid":"@UUID@","zero_rtt_handshake":true})"},
    {"tuic v4 token is not carried",
     "{name: A, type: tuic, server: s.example, port: 443, token: t, uuid: @UUID@}", nullptr, "TUIC v4"},
    {"socks5 without udp",
     "{name: A, type: socks5, server: s.example, port: 443, username: u, password: pw, udp: false}",
     R"({"network":"tcp","password":"pw","server":"s.example","server_port":443,"tag":"A","type":"socks","username":"u"})"},
    {"http over tls",
     "{name: A, type: http, server: s.example, port: 443, username: u, password: pw, tls: true, sni: p.example, skip-cert-verify: true}",
     R"({"password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"insecure":true,"server_name":"p.example"},"type":"http","username":"u"})"},
    {"anytls",
     "{name: A, type: anytls, server: s.example, port: 443, password: pw, sni: a.example, client-fingerprint: chrome, idle-session-check-interval: 30, idle-session-timeout: 30, min-idle-session: 0}",
     R"({"idle_session_check_interval":"30s","idle_session_timeout":"30s","min_idle_session":0,"password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"a.example","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"anytls"})"},
    {"ssh", "{name: A, type: ssh, server: s.example, port: 22, username: root, password: pw, host-key: [ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/]}",
     R"({"host_key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/"],"password":"pw","server":"s.example","server_port":22,"tag":"A","type":"ssh","user":"root"})"},
    {"wireguard is an endpoint",
     "{name: A, type: wireguard, server: s.example, port: 51820, ip: 172.16.0.2, ipv6: 'fd01::2', private-key: '@PRIV@', public-key: '@PUB@', pre-shared-key: '@PUB@', reserved: [1, 2, 3], mtu: 1280, allowed-ips: ['0.0.0.0/0']}",
     R"({"address":["172.16.0.2/32","fd01::2/128"],"mtu":1280,"peers":[{"address":"s.example","allowed_ips":["0.0.0.0/0"],"port":51820,"pre_shared_key":"@PUB@","public_key":"@PUB@","reserved":[1,2,3]}],"private_key":"@PRIV@","tag":"A","type":"wireguard"})"},
    {"wireguard without a peer key",
     "{name: A, type: wireguard, server: s.example, port: 51820, ip: 172.16.0.2, private-key: '@PRIV@'}", nullptr, "公钥"},
};

const Row kLinks[] = {
    {"ss SIP002 plugin", "ss://YWVzLTEyOC1nY206cHc@s.example:443?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Db.example#A",
     R"({"method":"aes-128-gcm","password":"pw","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=b.example","server":"s.example","server_port":443,"tag":"A","type":"shadowsocks"})"},
    {"vless ws ?ed= path, alpn, allowInsecure",
     "vless://@UUID@@s.example:443?type=ws&path=%2Fws%3Fed%3D2048&host=h.example&security=tls&sni=sni.example&alpn=h2%2Chttp%2F1.1&allowInsecure=1#A",
     R"({"server":"s.example","server_port":443,"tag":"A","tls":{"alpn":["h2","http/1.1"],"enabled":true,"insecure":true,"server_name":"sni.example"},"transport":{"early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"h.example"},"max_early_data":2048,"path":"/ws","type":"ws"},"type":"vless","uuid":"@UUID@"})"},
    {"vless http transport hosts", "vless://@UUID@@s.example:443?type=http&host=a.example%2Cb.example&path=%2Fh&security=tls&sni=s.example#A",
     R"({"server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"s.example"},"transport":{"host":["a.example","b.example"],"path":"/h","type":"http"},"type":"vless","uuid":"@UUID@"})"},
    {"vless tcp with http header is not carried", "vless://@UUID@@s.example:443?type=tcp&headerType=http&host=h.example#A",
     nullptr, "HTTP 伪装"},
    {"trojan without security is TLS", "trojan://pw@s.example:443#A",
     R"({"password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"s.example"},"type":"trojan"})"},
    {"trojan security=none is plain", "trojan://pw@s.example:443?security=none#A",
     R"({"password":"pw","server":"s.example","server_port":443,"tag":"A","type":"trojan"})"},
    {"hysteria2 mport and insecure", "hysteria2://pw@s.example:443?mport=20000-30000&sni=h.example&insecure=1&obfs=salamander&obfs-password=o#A",
     R"({"obfs":{"password":"o","type":"salamander"},"password":"pw","server":"s.example","server_port":443,"server_ports":["20000:30000"],"tag":"A","tls":{"enabled":true,"insecure":true,"server_name":"h.example"},"type":"hysteria2"})"},
    {"hysteria v1 obfsParam", "hysteria://s.example:443?auth=a&upmbps=10&downmbps=50&obfs=xplus&obfsParam=secret&peer=h.example#A",
     R"({"auth_str":"a","down_mbps":50,"obfs":"secret","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"h.example"},"type":"hysteria","up_mbps":10})"},
    {"tuic parameters", "tuic://@UUID@:pw@s.example:443?congestion_control=bbr&udp_relay_mode=quic&alpn=h3&sni=t.example#A",
     R"({"congestion_control":"bbr","password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"alpn":["h3"],"enabled":true,"server_name":"t.example"},"type":"tuic","udp_relay_mode":"quic","uuid":"@UUID@"})"},
    {"anytls", "anytls://pw@s.example:443?sni=a.example&insecure=1#A",
     R"({"password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"insecure":true,"server_name":"a.example"},"type":"anytls"})"},
    {"wireguard", "wireguard://AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D@s.example:51820?publickey=HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4%3D&address=172.16.0.2%2F32%2Cfd01%3A%3A2%2F128&reserved=1%2C2%2C3&mtu=1280#A",
     R"({"address":["172.16.0.2/32","fd01::2/128"],"mtu":1280,"peers":[{"address":"s.example","allowed_ips":["0.0.0.0/0","::/0"],"port":51820,"public_key":"@PUB@","reserved":[1,2,3]}],"private_key":"@PRIV@","tag":"A","type":"wireguard"})"},
    // {"v":"2","ps":"A","add":"s.example","port":"443","id":UUID,"aid":"2","scy":"aes-128-gcm","net":"ws","path":"/ws","tls":"tls","sni":"s.example","alpn":"h2"}
    {"vmess payload aid, scy and alpn",
     "vmess://eyJ2IjoiMiIsInBzIjoiQSIsImFkZCI6InMuZXhhbXBsZSIsInBvcnQiOiI0NDMiLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFpZCI6IjIiLCJzY3kiOiJhZXMtMTI4LWdjbSIsIm5ldCI6IndzIiwicGF0aCI6Ii93cyIsInRscyI6InRscyIsInNuaSI6InMuZXhhbXBsZSIsImFscG4iOiJoMiJ9",
     R"({"alter_id":2,"security":"aes-128-gcm","server":"s.example","server_port":443,"tag":"A","tls":{"alpn":["h2"],"enabled":true,"server_name":"s.example"},"transport":{"path":"/ws","type":"ws"},"type":"vmess","uuid":"@UUID@"})"},
    // {"v":"2","ps":"A","add":"s.example","port":"443","id":UUID,"aid":"0","net":"tcp","type":"http","host":"h.example"}
    {"vmess tcp with http header is not carried",
     "vmess://eyJ2IjoiMiIsInBzIjoiQSIsImFkZCI6InMuZXhhbXBsZSIsInBvcnQiOiI0NDMiLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFpZCI6IjAiLCJuZXQiOiJ0Y3AiLCJ0eXBlIjoiaHR0cCIsImhvc3QiOiJoLmV4YW1wbGUifQ",
     nullptr, "HTTP 伪装"},
};

const Row kKernel[] = {
    {"vless http transport, tls options and multiplex",
     R"({"type":"vless","tag":"A","server":"s.example","server_port":443,"uuid":"@UUID@","packet_encoding":"","tls":{"enabled":true,"server_name":"x.example","insecure":true,"alpn":["h2"]},"transport":{"type":"http","host":["a.example","b.example"],"path":"/h","idle_timeout":"15s"},"multiplex":{"enabled":true,"protocol":"h2mux","max_connections":4}})",
     R"({"multiplex":{"enabled":true,"max_connections":4,"protocol":"h2mux"},"packet_encoding":"","server":"s.example","server_port":443,"tag":"A","tls":{"alpn":["h2"],"enabled":true,"insecure":true,"server_name":"x.example"},"transport":{"host":["a.example","b.example"],"idle_timeout":"15s","path":"/h","type":"http"},"type":"vless","uuid":"@UUID@"})"},
    {"vmess ws early data",
     R"({"type":"vmess","tag":"A","server":"s.example","server_port":443,"uuid":"@UUID@","security":"auto","alter_id":0,"global_padding":true,"transport":{"type":"ws","path":"/ws","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"}})",
     R"({"alter_id":0,"global_padding":true,"security":"auto","server":"s.example","server_port":443,"tag":"A","transport":{"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,"path":"/ws","type":"ws"},"type":"vmess","uuid":"@UUID@"})"},
    {"hysteria v1 obfs text",
     R"({"type":"hysteria","tag":"A","server":"s.example","server_port":443,"up_mbps":10,"down_mbps":50,"obfs":"pw2","auth_str":"a","tls":{"enabled":true,"server_name":"h.example"}})",
     R"({"auth_str":"a","down_mbps":50,"obfs":"pw2","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"h.example"},"type":"hysteria","up_mbps":10})"},
    {"trojan without tls stays plain", R"({"type":"trojan","tag":"A","server":"s.example","server_port":443,"password":"pw"})",
     R"({"password":"pw","server":"s.example","server_port":443,"tag":"A","type":"trojan"})"},
    {"shadowsocks plugin and udp over tcp object",
     R"({"type":"shadowsocks","tag":"A","server":"s.example","server_port":443,"method":"aes-256-gcm","password":"pw","plugin":"v2ray-plugin","plugin_opts":"mode=websocket","udp_over_tcp":{"enabled":true,"version":2}})",
     R"({"method":"aes-256-gcm","password":"pw","plugin":"v2ray-plugin","plugin_opts":"mode=websocket","server":"s.example","server_port":443,"tag":"A","type":"shadowsocks","udp_over_tcp":{"enabled":true,"version":2}})"},
    {"tuic heartbeat and zero rtt",
     R"({"type":"tuic","tag":"A","server":"s.example","server_port":443,"uuid":"@UUID@","password":"pw","congestion_control":"bbr","heartbeat":"10s","zero_rtt_handshake":true,"tls":{"enabled":true,"server_name":"t.example","alpn":["h3"]}})",
     R"({"congestion_control":"bbr","heartbeat":"10s","password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"alpn":["h3"],"enabled":true,"server_name":"t.example"},"type":"tuic","uuid":"@UUID@","zero_rtt_handshake":true})"},
    {"ssh user and key",
     R"({"type":"ssh","tag":"A","server":"s.example","server_port":22,"user":"root","private_key":"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\nQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPwAAAIgn9Q2xJ/UN\nsQAAAAtzc2gtZWQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPw\nAAAEA6cnME35V7azUo1TKcTAXHeOoaqcs6G1GPcTkaDxCvF08SowzaMiazw7/ScZmglMI+\nK55Pu9lUxt+Mdvh/v8I/AAAAAAECAwQF\n-----END OPENSSH PRIVATE KEY-----\n","host_key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/"]})",
     R"({"host_key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/"],"private_key":"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\nQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPwAAAIgn9Q2xJ/UN\nsQAAAAtzc2gtZWQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPw\nAAAEA6cnME35V7azUo1TKcTAXHeOoaqcs6G1GPcTkaDxCvF08SowzaMiazw7/ScZmglMI+\nK55Pu9lUxt+Mdvh/v8I/AAAAAAECAwQF\n-----END OPENSSH PRIVATE KEY-----\n","server":"s.example","server_port":22,"tag":"A","type":"ssh","user":"root"})"},
    {"anytls idle sessions",
     R"({"type":"anytls","tag":"A","server":"s.example","server_port":443,"password":"pw","idle_session_timeout":"60s","tls":{"enabled":true,"server_name":"a.example"}})",
     R"({"idle_session_timeout":"60s","password":"pw","server":"s.example","server_port":443,"tag":"A","tls":{"enabled":true,"server_name":"a.example"},"type":"anytls"})"},
    {"wireguard endpoint",
     R"({"type":"wireguard","tag":"A","address":["172.16.0.2/32"],"private_key":"@PRIV@","mtu":1408,"peers":[{"address":"s.example","port":51820,"public_key":"@PUB@","allowed_ips":["0.0.0.0/0"]}]})",
     R"({"address":["172.16.0.2/32"],"mtu":1408,"peers":[{"address":"s.example","allowed_ips":["0.0.0.0/0"],"port":51820,"public_key":"@PUB@"}],"private_key":"@PRIV@","tag":"A","type":"wireguard"})"},
};

TEST(ReaderGolden, ClashEntries) { run(kClash, std::size(kClash), clash_document); }
TEST(ReaderGolden, ShareLinks) { run(kLinks, std::size(kLinks), link_document); }
TEST(ReaderGolden, KernelOutbounds) { run(kKernel, std::size(kKernel), kernel_document); }

TEST(ReaderGolden, SelectedWireGuardNodeIsTheFinalEndpoint) {
  auto parsed = subscription_parser::parse_text(filled(clash_document(kClash[std::size(kClash) - 2].source)), "t");
  ASSERT_EQ(parsed.nodes.size(), 1u);
  ConfigInputs in = test::inputs(json::object(), parsed.nodes);
  test::FakeConfigServices svc;
  auto out = generate(in, svc);
  const json& doc = *out.config;
  EXPECT_EQ(out.label, "A");
  EXPECT_EQ(doc["route"]["final"], "A");
  ASSERT_TRUE(doc.contains("endpoints"));
  EXPECT_EQ(doc["endpoints"][0]["tag"], "A");
  for (const auto& o : doc["outbounds"]) EXPECT_NE(o["type"], "wireguard");
  EXPECT_EQ(test::kernel_check(doc), "");
}

}  // namespace
}  // namespace zephlin::config
